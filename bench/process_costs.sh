#!/usr/bin/env bash
# What a workload costs each process of a running cluster: the CPU time and the context
# switches of every process named, over the run of one command, in all and per operation, with
# the threads that took most of the CPU. On a virtual machine a thread hand-over costs far more
# than on bare metal, so the switches per operation show where a request passes between threads
# more often than it needs to.
#
#   bench/process_costs.sh [--ops N] [--threads K] PID... -- COMMAND [ARGS...]
#
# PIDs are the processes to watch (a scripts/cluster folder lists its programs in FOLDER/pids);
# COMMAND is the workload, run once (for example redis-benchmark, or a client loop). With
# --ops N every figure is also given per operation (N operations in the run). --threads K lists
# the K busiest threads of each process (default 4), by name and thread id.
#
#   bench/process_costs.sh --ops 100000 $(cat /tmp/c/pids) -- \
#     redis-benchmark -p 17343 -a "$token" -t set -n 100000 -r 1000000 -c 50 -q
set -euo pipefail
ops=""
top=4
pids=()
while (($#)); do
  case $1 in
    --ops) ops=$2; shift ;;
    --threads) top=$2; shift ;;
    --) shift; break ;;
    *) pids+=("$1") ;;
  esac
  shift
done
(($#)) && ((${#pids[@]})) || { sed -n '8p' "$0" >&2; exit 2; }
hz=$(getconf CLK_TCK)

# One line per thread of process $1: tid, name, CPU ticks (user + system), context switches
# (voluntary + involuntary). Threads that end between two snapshots drop out of the sums.
snapshot() {
  local task line name switches
  for task in /proc/"$1"/task/*; do
    { line=$(<"$task/stat") && name=$(<"$task/comm") &&
      switches=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' "$task/status"); } 2>/dev/null || continue
    # The name in stat stands in parentheses and may hold blanks: the fields after it start
    # with the state (field 3), so utime and stime (fields 14 and 15) are the 12th and 13th.
    local -a fields
    read -r -a fields <<<"${line##*) }"
    echo "${task##*/} ${name// /_} $((fields[11] + fields[12])) $switches"
  done | sort
}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for pid in "${pids[@]}"; do snapshot "$pid" >"$dir/$pid.before"; done
start=$(date +%s.%N)
"$@"
end=$(date +%s.%N)
for pid in "${pids[@]}"; do snapshot "$pid" >"$dir/$pid.after"; done

printf '\n%-8s %-30s %10s %8s %12s' pid program "cpu s" "cores" switches
[[ -n "$ops" ]] && printf ' %12s %12s' "cpu us/op" "switches/op"
printf '\n'
for pid in "${pids[@]}"; do
  program=$(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-30 || echo "(ended)")
  join "$dir/$pid.before" "$dir/$pid.after" | awk '{print $1, $2, $6 - $3, $7 - $4}' >"$dir/$pid.delta"
  awk -v pid="$pid" -v program="$program" -v hz="$hz" -v secs="$(echo "$end - $start" | bc)" -v ops="$ops" '
    {ticks += $3; switches += $4}
    END {
      printf "%-8s %-30s %10.2f %8.2f %12d", pid, program, ticks / hz, ticks / hz / secs, switches
      if (ops != "") printf " %12.1f %12.2f", ticks / hz / ops * 1e6, switches / ops
      printf "\n"
    }' "$dir/$pid.delta"
  sort -k3 -n -r "$dir/$pid.delta" | head -n "$top" |
    awk -v hz="$hz" '$3 > 0 {printf "           thread %-7s %-16s %8.2f s %10d switches\n", $1, $2, $3 / hz, $4}'
done
