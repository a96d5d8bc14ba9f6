#!/usr/bin/env bash
# Two builds of the whole cluster compared over alternating starts of a cluster: A, B, A, B, ...
# K starts each (default 4), each one a run of bench/redis_cluster_bench.sh (the flags after the
# two folders go to it, --replicas 2 for instance).
#
#   bench/redis_cluster_ab.sh DIR_A DIR_B [--starts K] [redis_cluster_bench flags...]
#
# DIR_A and DIR_B hold the programs and bench/redis_bench (saved builds). A change to the storage
# nodes cannot be measured the way --against measures a gateway, both builds on one cluster, and
# where a start puts the shard leaders moves the figures as much as most changes do. So this
# prints every start's figures with its leaders, then each build's median over its starts and B/A.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# >= 2)) || { echo "usage: redis_cluster_ab.sh DIR_A DIR_B [--starts K] [redis_cluster_bench flags...]" >&2; exit 2; }
dirs=("$1" "$2")
shift 2
starts=4
pass=()
while (($#)); do
  case $1 in
    --starts) starts=$2; shift ;;
    *) pass+=("$1") ;;
  esac
  shift
done

# One run of redis_cluster_bench.sh with build DIR, tried up to three times: with --replicas it
# gives up when ten starts in a row missed the wanted count.
run() {
  for attempt in 1 2 3; do
    "$root/bench/redis_cluster_bench.sh" --bin "$1" "${pass[@]}" && return
    echo "redis_cluster_ab: run $attempt of $1 failed" >&2
  done
  return 1
}

declare -A figures  # "build test pipeline" -> the starts' requests per second, space-separated
tests=("SET 1" "GET 1" "SET 16" "GET 16")
for ((start = 0; start < starts; start++)); do
  for build in 0 1; do
    out=$(run "${dirs[build]}")
    leaders=$(grep '^shard leaders:' <<<"$out" | cut -d: -f2-)
    line="$(printf '%s start %d:' "$([[ $build == 0 ]] && echo A || echo B)" $((start + 1)))"
    for test in "${tests[@]}"; do
      # The table's line "TEST PIPELINE ours_rps ...".
      rps=$(awk -v t="${test% *}" -v p="${test#* }" '$1 == t && $2 == p {print $3}' <<<"$out")
      figures["$build $test"]+="$rps "
      line+=" ${test/ /-P}=$rps"
    done
    echo "$line  leaders:$leaders"
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '\nA: %s  B: %s  (%d starts each)\n%-5s %-9s %12s %12s %7s\n' "${dirs[0]}" "${dirs[1]}" "$starts" test pipeline \
  "A rps" "B rps" "B/A"
for test in "${tests[@]}"; do
  a=$(median <<<"${figures["0 $test"]}") b=$(median <<<"${figures["1 $test"]}")
  printf '%-5s %-9s %12.0f %12.0f %6.2fx\n' "${test% *}" "${test#* }" "$a" "$b" "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"
done
