#!/usr/bin/env bash
# The gateway's Redis endpoint in front of a local cluster (scripts/cluster: three catalogue
# members, three storage nodes in shard mode, the gateway), measured with redis-benchmark side
# by side with redis-server on the same machine (redis_bench --gateway=PORT prints the table):
# SET against a durable redis-server (appendonly yes, appendfsync always, its data in the
# cluster's folder, so on the same disk as the storage nodes' logs), GET against one without
# persistence; each figure the median of three runs (--repeat=N to redis_bench changes it).
#
#   bench/redis_cluster_bench.sh [--port-base N] [--bin DIR] [--replicas R] [--pin] [--against DIR2 [--rounds K]]
#                                [redis_bench flags...]   (in any order)
#
# Builds the programs and redis_bench into build/ (or runs those already in DIR, with
# redis_bench in DIR/bench: a saved build, to compare two versions on the same machine), starts the cluster in a temporary folder
# (ports N+1..N+54, default 17300), waits until the endpoint stores a key, runs the benchmark
# and stops the cluster (the folder is kept when the cluster does not stop cleanly).
#
# The first storage node to register creates the built-in families' shards with the nodes
# registered by then, so a shard has one, two or three replicas from run to run, and a SET waits
# for a majority of them to sync. `--replicas R` starts the cluster again (at most 10 times)
# until the shard with the fewest replicas has R, so that runs of two builds compare like with
# like.
#
# `--pin` (8 CPUs or more) gives every program CPUs of its own, as if each storage node had a
# host to itself: the catalogue members share CPU 0, storage node i runs on CPU i, the gateway
# on CPUs 4-5, and redis-benchmark with redis-server on CPUs 6-7. On a virtual machine a thread
# woken on an idle CPU can wait tens of microseconds before it runs, and a request passes
# between threads many times; pinned, the hand-overs inside one program stay on one CPU, so
# the figures show less of the scheduler's placement and more of the programs' own costs.
#
# `--against DIR2` compares two builds of the gateway instead of ours with redis-server: a
# second gateway, DIR2/gateway, joins the same cluster, and the same redis-benchmark runs go to
# one gateway and then the other, K rounds (default 3), the table giving each one's median.
# Both face the same shards, replicas and leaders, which from one start of a cluster to the
# next move the figures more than most changes to the gateway do. (The second gateway runs on
# the first one's CPUs with --pin; only one of them is measured at a time.)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/bench/cluster_login.sh"
base=17300
bin=""
replicas=""
pin=""
against=""
rounds=3
bench_args=()  # everything else goes to redis_bench
while (($#)); do
  case $1 in
    --port-base) base=$2; shift ;;
    --bin) bin=$2; shift ;;
    --replicas) replicas=$2; shift ;;
    --pin) pin=1 ;;
    --against) against=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    *) bench_args+=("$1") ;;
  esac
  shift
done

if [[ -z "$bin" ]]; then
  bin=$(CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} "$root/scripts/build" shardnode cartograph gateway redis_bench |
    tail -n 1)
fi
[[ -z "$against" || -x "$against/gateway" ]] || { echo "redis_cluster_bench: $against/gateway is missing" >&2; exit 1; }
[[ -n "$against" || -x "$bin/bench/redis_bench" ]] || { echo "redis_cluster_bench: $bin/bench/redis_bench is missing (Google Benchmark not installed?)" >&2; exit 1; }
port=$((base + 43))
if [[ -n "$pin" ]] && (($(nproc) < 8)); then
  echo "redis_cluster_bench: --pin needs 8 CPUs; this machine has $(nproc)" >&2
  exit 1
fi
folder=""
cluster=""
token=""  # the gateway's token for this start of the cluster
other=""  # the second gateway's pid, with --against
stop() {
  if [[ -n "$other" ]]; then
    kill -TERM "$other" 2>/dev/null || true
    wait "$other" || true
    other=""
  fi
  [[ -n "$cluster" ]] || return 0
  kill -TERM "$cluster" 2>/dev/null || true
  if wait "$cluster"; then
    rm -rf "$folder"
  else
    echo "redis_cluster_bench: the cluster did not stop cleanly; see $folder" >&2
  fi
  cluster=""
}
trap stop EXIT

# await_endpoint PORT PID LOG: waits (two minutes at most) until the Redis endpoint on PORT
# stores a key; exits showing LOG when process PID ends first.
await_endpoint() {
  local cli=(redis-cli -p "$1" -a "$token" --no-auth-warning)
  for ((attempt = 0; attempt < 1200; attempt++)); do
    [[ $("${cli[@]}" SET redis_cluster_bench:probe ready 2>/dev/null) == OK ]] && break
    kill -0 "$2" 2>/dev/null || { cat "$3" >&2; exit 1; }
    sleep 0.1
  done
  [[ $("${cli[@]}" GET redis_cluster_bench:probe 2>/dev/null) == ready ]] ||
    { echo "redis_cluster_bench: port $1 did not store a key within two minutes; see $folder" >&2; exit 1; }
}

# Starts the cluster in a new folder, logs in for a token and waits until the endpoint stores
# a key.
start() {
  folder=$(mktemp -d)
  "$root/scripts/cluster" --bin "$bin" --port-base "$base" "$folder" >"$folder/cluster.out" 2>&1 &
  cluster=$!
  token=$(cluster_token $((base + 42)) "$cluster" "$folder/cluster.out")
  await_endpoint "$port" "$cluster" "$folder/cluster.out"
  sleep 1  # a replica that is not needed for the majority may open its shard a little later
}

# The fewest replicas any shard has: the number of storage nodes holding its folder.
fewest_replicas() {
  (cd "$folder" && ls -d shardnode-*/shard-* 2>/dev/null) | sed 's|.*/||' | sort | uniq -c | sort -n | head -n 1 |
    awk '{print $1} END {if (NR == 0) print 0}'
}

start
if [[ -n "$replicas" ]]; then
  for ((restart = 0; restart < 10 && $(fewest_replicas) != replicas; restart++)); do
    stop
    start
  done
  [[ $(fewest_replicas) == "$replicas" ]] ||
    { echo "redis_cluster_bench: no start left the fewest replicas of a shard at $replicas" >&2; exit 1; }
fi
echo "shard replicas: $(cd "$folder" && ls -d shardnode-*/shard-* 2>/dev/null | tr '\n' ' ')"
# Which storage node leads each shard (the latest election a node reported): whether the value
# and expiry shards share a leader changes the figures, so runs of two builds show it.
echo "shard leaders: $(grep -h 'elected leader node' "$folder"/logs/shardnode-*.log 2>/dev/null | sort |
  sed -E 's/.*shard ([0-9]+) elected leader node ([0-9]+).*/\1 \2/' | awk '{leader[$1] = $2} END {
    for (s in leader) printf "shard-%s on node %s  ", s, leader[s]}')"
runner=()
if [[ -n "$pin" ]]; then
  # scripts/cluster lists the programs it started in this order: three catalogue members,
  # three storage nodes, the gateway. Every thread moves, and threads started later inherit.
  cpus=(0 0 0 1 2 3 4-5)
  mapfile -t pids <"$folder/pids"
  for i in "${!pids[@]}"; do taskset -a -p -c "${cpus[i]}" "${pids[i]}" >/dev/null; done
  runner=(taskset -c 6-7)
  echo "pinned: catalogue CPU 0, storage nodes CPUs 1, 2, 3, gateway CPUs 4-5, redis-benchmark and redis-server CPUs 6-7"
fi
if [[ -z "$against" ]]; then
  "${runner[@]}" "$bin/bench/redis_bench" --gateway="$port" --durable-dir="$folder/redis-durable" \
    --auth="$token" "${bench_args[@]}"
  exit
fi

# --against: the second gateway, given the catalogue members, the cluster secret and the token
# secret as scripts/cluster gives them (the same token serves both gateways).
other_port=$((base + 53))
members="http://127.0.0.1:$((base + 1)),http://127.0.0.1:$((base + 2)),http://127.0.0.1:$((base + 3))"
other_runner=()
[[ -n "$pin" ]] && other_runner=(taskset -c 4-5)
ZUDUDOR_CLUSTER_SECRET=$(<"$folder/cluster-secret") GATEWAY_JWT_SECRET=$(<"$folder/jwt-secret") \
  GATEWAY_META="$members" GATEWAY_ADDR=127.0.0.1:$((base + 51)) GATEWAY_MGMT_ADDR=127.0.0.1:$((base + 52)) \
  GATEWAY_REDIS_ADDR=127.0.0.1:$other_port METRICS_ADDR=127.0.0.1:$((base + 54)) \
  "${other_runner[@]}" "$against/gateway" >"$folder/logs/gateway-against.log" 2>&1 </dev/null &
other=$!
await_endpoint "$other_port" "$other" "$folder/logs/gateway-against.log"
echo "A: $bin/gateway on port $port; B: $against/gateway on port $other_port; $rounds rounds, A then B"
# The requests per second of one redis-benchmark run: its CSV line's second field.
rps() { "${runner[@]}" redis-benchmark -p "$1" -a "$token" -t "$2" -n 100000 -c 50 -P "$3" --csv 2>/dev/null | tail -n 1 | cut -d '"' -f 4; }
median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '\n%-5s %-9s %12s %12s %7s\n' test pipeline "A rps" "B rps" "B/A"
for pipeline in 1 16; do
  for test in set get; do
    a=() b=()
    for ((round = 0; round < rounds; round++)); do
      a+=("$(rps "$port" "$test" "$pipeline")")
      b+=("$(rps "$other_port" "$test" "$pipeline")")
    done
    ma=$(echo "${a[@]}" | median) mb=$(echo "${b[@]}" | median)
    printf '%-5s %-9s %12.0f %12.0f %6.2fx   (A: %s; B: %s)\n' "${test^^}" "$pipeline" "$ma" "$mb" \
      "$(awk -v a="$ma" -v b="$mb" 'BEGIN {print b / a}')" "${a[*]}" "${b[*]}"
  done
done
