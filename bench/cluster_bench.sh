#!/usr/bin/env bash
# cluster_bench against a local cluster (scripts/cluster: three catalogue members, three storage
# nodes in shard mode, the gateway): put and get through the gateway's gRPC endpoint beside a
# three-member etcd 3.4 (Debian's etcd-server, which cluster_bench starts), at 1, 16 and 64
# clients, each figure the median of --rounds=N runs (default 3), then the YCSB-style mixes A, B
# and C through the gateway.
#
#   bench/cluster_bench.sh [--port-base N] [cluster_bench flags...]
#   bench/cluster_bench.sh --ycsb-keys=1000000          # the mixes over a million keys
#
# Builds the programs and cluster_bench into build/, starts the cluster in a temporary folder
# (ports N+1..N+43, default 17400), runs the benchmark against the gateway and the catalogue
# member that leads, and stops the cluster (the folder is kept when the cluster does not stop
# cleanly or the benchmark fails).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/cluster_login.sh"
base=17400
if [[ ${1:-} == --port-base ]]; then base=$2; shift 2; fi

bin=$(CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} "$root/scripts/build" shardnode cartograph gateway cluster_bench |
  tail -n 1)
[[ -x "$bin/bench/cluster_bench" ]] || { echo "cluster_bench: $bin/bench/cluster_bench is missing (Google Benchmark not installed?)" >&2; exit 1; }
command -v etcd >/dev/null || echo "cluster_bench: etcd is not installed (apt-get install etcd-server); pass --no-etcd to measure ours only" >&2
folder=$(mktemp -d)
"$root/scripts/cluster" --bin "$bin" --port-base "$base" "$folder" >"$folder/cluster.out" 2>&1 &
cluster=$!
keep=0
stop() {
  kill -TERM "$cluster" 2>/dev/null || true
  if wait "$cluster" && ((keep == 0)); then
    rm -rf "$folder"
  else
    echo "cluster_bench: see the cluster's logs in $folder" >&2
  fi
}
trap stop EXIT

leader=""
for ((attempt = 0; attempt < 1200; attempt++)); do
  leader=$(sed -n -E 's/.*\(member ([0-9]+) leads\).*/\1/p' "$folder/cluster.out")
  [[ -n "$leader" ]] && break
  kill -0 "$cluster" 2>/dev/null || { cat "$folder/cluster.out" >&2; exit 1; }
  sleep 0.1
done
[[ -n "$leader" ]] || { echo "cluster_bench: the cluster did not start within two minutes" >&2; exit 1; }
token=$(cluster_token $((base + 42)) "$cluster" "$folder/cluster.out")
uptime
ZUDUDOR_CLUSTER_SECRET=$(<"$folder/cluster-secret") "$bin/bench/cluster_bench" --gateway=$((base + 41)) \
  --catalogue=$((base + leader)) --token="$token" "$@" || { keep=1; exit 1; }
