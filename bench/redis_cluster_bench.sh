#!/usr/bin/env bash
# The gateway's Redis endpoint in front of a local cluster (scripts/cluster: three catalogue
# members, three storage nodes in shard mode, the gateway), measured with redis-benchmark side
# by side with redis-server on the same machine (redis_bench --gateway=PORT prints the table).
#
#   bench/redis_cluster_bench.sh [--port-base N] [--bin DIR] [redis_bench flags...]
#
# Builds the programs and redis_bench into build/ (or runs those already in DIR, with
# redis_bench in DIR/bench: a saved build, to compare two versions on the same machine), starts the cluster in a temporary folder
# (ports N+1..N+43, default 17300), waits until the endpoint stores a key, runs the benchmark
# and stops the cluster (the folder is kept when the cluster does not stop cleanly).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base=17300
bin=""
while [[ ${1:-} == --port-base || ${1:-} == --bin ]]; do
  if [[ $1 == --port-base ]]; then base=$2; else bin=$2; fi
  shift 2
done

if [[ -z "$bin" ]]; then
  bin=$(CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} "$root/scripts/build" shardnode cartograph gateway redis_bench |
    tail -n 1)
fi
[[ -x "$bin/bench/redis_bench" ]] || { echo "redis_cluster_bench: $bin/bench/redis_bench is missing (Google Benchmark not installed?)" >&2; exit 1; }
folder=$(mktemp -d)
"$root/scripts/cluster" --bin "$bin" --port-base "$base" "$folder" >"$folder/cluster.out" 2>&1 &
cluster=$!
stop() {
  kill -TERM "$cluster" 2>/dev/null || true
  if wait "$cluster"; then
    rm -rf "$folder"
  else
    echo "redis_cluster_bench: the cluster did not stop cleanly; see $folder" >&2
  fi
}
trap stop EXIT

port=$((base + 43))
for ((attempt = 0; attempt < 1200; attempt++)); do
  [[ $(redis-cli -p "$port" SET redis_cluster_bench:probe ready 2>/dev/null) == OK ]] && break
  kill -0 "$cluster" 2>/dev/null || { cat "$folder/cluster.out" >&2; exit 1; }
  sleep 0.1
done
[[ $(redis-cli -p "$port" GET redis_cluster_bench:probe 2>/dev/null) == ready ]] ||
  { echo "redis_cluster_bench: the cluster did not store a key within two minutes; see $folder" >&2; exit 1; }
# The first storage node to register creates the families' shards with the nodes registered by
# then, so a shard may have one, two or three replicas from run to run; a SET waits for a
# majority of them to sync. Say which this run has.
echo "shard replicas: $(cd "$folder" && ls -d shardnode-*/shard-* 2>/dev/null | tr '\n' ' ')"
"$bin/bench/redis_bench" --gateway="$port" "$@"
