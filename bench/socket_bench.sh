#!/usr/bin/env bash
# Measures zarnd's socket against the framing-only baseline server in one run on this
# machine, then checks zarnd's throughput, tail latency and idle memory against their
# targets. Exits 0 when every target is met, 1 when one is missed, 2 on setup errors.
#
# Usage: bench/socket_bench.sh [BUILD_DIR]     (default: build/release of this tree)
#
# Environment:
#   ZARN_BENCH_CLIENTS=64        concurrent clients
#   ZARN_BENCH_EXCHANGES=500     timed exchanges per client and run
#   ZARN_BENCH_WARMUP=20         untimed exchanges per client before each run
#   ZARN_BENCH_ROUNDS=2          runs per server, alternating; the best figures count
#   ZARN_BENCH_IDLE_SECONDS=2    quiet time before zarnd's idle memory is read
#   ZARN_BENCH_STAND_IN=1        measure a second baseline server in zarnd's place
#                                (checks this script while zarnd is not built)

# shellcheck disable=SC2317  # stop and cleanup are reached only through the trap
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../build/release}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "socket_bench: no build directory ${1:-$here/../build/release}" >&2; exit 2; }

clients=${ZARN_BENCH_CLIENTS:-64}
exchanges=${ZARN_BENCH_EXCHANGES:-500}
warmup=${ZARN_BENCH_WARMUP:-20}
rounds=${ZARN_BENCH_ROUNDS:-2}
idle_seconds=${ZARN_BENCH_IDLE_SECONDS:-2}
stand_in=${ZARN_BENCH_STAND_IN:-0}

# Targets for zarnd.
min_rate_ratio=0.70      # of the baseline's exchanges per second
max_p99_ratio=1.5        # of the baseline's p99 latency
max_idle_rss_kib=8192    # 8 MiB, strictly below

load=$build/bin/zarn_socket_load
baseline=$build/bin/zarn_baseline_server
zarnd=$build/bin/zarnd
for program in "$load" "$baseline"; do
  [[ -x $program ]] || { echo "socket_bench: $program is not built" >&2; exit 2; }
done
if [[ $stand_in != 1 && ! -x $zarnd ]]; then
  echo "socket_bench: $zarnd is not built (ZARN_BENCH_STAND_IN=1 measures a baseline server in its place)" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zarn-bench.XXXXXX")
pids=()

# SIGTERM first so that servers remove their sockets; SIGKILL for one that lingers.
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 40; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# start NAME SOCKET COMMAND...: runs COMMAND in the background, logging to $tmp/NAME.log,
# and returns once SOCKET exists. Sets started_pid.
start() {
  local name=$1 socket=$2 i
  shift 2
  "$@" >"$tmp/$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for ((i = 0; i < 200; i++)); do
    [[ -S $socket ]] && return 0
    if ! kill -0 "$started_pid" 2>/dev/null; then
      echo "socket_bench: $name exited before creating $socket; its output:" >&2
      cat "$tmp/$name.log" >&2
      exit 2
    fi
    sleep 0.05
  done
  echo "socket_bench: $name did not create $socket within 10 s; its output:" >&2
  cat "$tmp/$name.log" >&2
  exit 2
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# field LINE KEY: the value of KEY=... in a RESULT line.
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$1"; }

start baseline "$tmp/baseline.sock" "$baseline" --socket "$tmp/baseline.sock"
baseline_pid=$started_pid
baseline_rss_start=$(rss_kib "$baseline_pid")

if [[ $stand_in == 1 ]]; then
  subject_name="zarnd (stand-in: baseline)"
  start zarnd "$tmp/zarnd.sock" "$baseline" --socket "$tmp/zarnd.sock"
else
  subject_name=zarnd
  start zarnd "$tmp/zarnd.sock" "$zarnd" --state-dir "$tmp/state" --socket "$tmp/zarnd.sock" --trusttunnel /nonexistent
fi
zarnd_pid=$started_pid
zarnd_rss_start=$(rss_kib "$zarnd_pid")

declare -A best_rate=() best_p99=() best_p50=() failures=()
failures[baseline]=0
failures[zarnd]=0

# measure NAME SOCKET ROUND: one load run, folded into the best figures for NAME.
measure() {
  local name=$1 socket=$2 round=$3 out result rate p50 p99 failed status=0
  out=$tmp/load-$name-$round.txt
  echo "== round $round: $name"
  "$load" --socket "$socket" --clients "$clients" --exchanges "$exchanges" --warmup "$warmup" >"$out" 2>&1 || status=$?
  sed 's/^/   /' "$out"
  result=$(grep '^RESULT ' "$out" || true)
  if [[ -z $result ]]; then
    echo "socket_bench: the load tool printed no RESULT line (exit status $status)" >&2
    failures[$name]=$((failures[$name] + 1))
    return 0
  fi
  rate=$(field "$result" exchanges_per_sec)
  p50=$(field "$result" p50_us)
  p99=$(field "$result" p99_us)
  failed=$(field "$result" failures)
  failures[$name]=$((failures[$name] + failed))
  if [[ -z ${best_rate[$name]:-} ]] || ((rate > best_rate[$name])); then best_rate[$name]=$rate; fi
  if [[ -z ${best_p99[$name]:-} ]] || ((p99 < best_p99[$name])); then best_p99[$name]=$p99; fi
  if [[ -z ${best_p50[$name]:-} ]] || ((p50 < best_p50[$name])); then best_p50[$name]=$p50; fi
}

# Alternating the two servers spreads slow moments of the machine over both.
for ((round = 1; round <= rounds; round++)); do
  measure baseline "$tmp/baseline.sock" "$round"
  measure zarnd "$tmp/zarnd.sock" "$round"
done

for name in baseline zarnd; do
  pid_var=${name}_pid
  if ! kill -0 "${!pid_var}" 2>/dev/null; then
    echo "socket_bench: $name died during the load; its output:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  fi
done

sleep "$idle_seconds"
zarnd_rss_idle=$(rss_kib "$zarnd_pid")
baseline_rss_idle=$(rss_kib "$baseline_pid")

# A zero baseline figure (every exchange failed) makes a ratio meaningless; the
# failure count already fails the run then.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
rate_ratio=$(ratio "${best_rate[zarnd]:-0}" "${best_rate[baseline]:-0}")
p99_ratio=n/a  # a p99 of no successful exchange says nothing
if ((${best_rate[zarnd]:-0} > 0)); then p99_ratio=$(ratio "${best_p99[zarnd]}" "${best_p99[baseline]:-0}"); fi

rate_ok=$(awk -v r="$rate_ratio" -v m="$min_rate_ratio" 'BEGIN { print (r != "n/a" && r + 0 >= m) ? 1 : 0 }')
p99_ok=$(awk -v r="$p99_ratio" -v m="$max_p99_ratio" 'BEGIN { print (r != "n/a" && r + 0 <= m) ? 1 : 0 }')
rss_ok=$((zarnd_rss_idle < max_idle_rss_kib ? 1 : 0))
fail_ok=$((failures[baseline] == 0 && failures[zarnd] == 0 ? 1 : 0))
verdict=0
if [[ $rate_ok != 1 || $p99_ok != 1 || $rss_ok != 1 || $fail_ok != 1 ]]; then verdict=1; fi
word() { if [[ $1 == 1 ]]; then echo PASS; else echo FAIL; fi; }
rate_verdict=$(word "$rate_ok")
p99_verdict=$(word "$p99_ok")
rss_verdict=$(word "$rss_ok")
fail_verdict=$(word "$fail_ok")

echo
echo "== summary: $clients clients, $exchanges exchanges each, best of $rounds runs per server"
echo "   subject: $subject_name"
printf '   %-26s %12s %12s   %-34s %s\n' "" baseline zarnd target verdict
printf '   %-26s %12s %12s   %-34s %s\n' "exchanges/s (highest)" "${best_rate[baseline]:--}" "${best_rate[zarnd]:--}" \
  ">= ${min_rate_ratio} x baseline (is ${rate_ratio})" "$rate_verdict"
printf '   %-26s %12s %12s   %-34s %s\n' "p99 latency us (lowest)" "${best_p99[baseline]:--}" "${best_p99[zarnd]:--}" \
  "<= ${max_p99_ratio} x baseline (is ${p99_ratio})" "$p99_verdict"
printf '   %-26s %12s %12s\n' "p50 latency us (lowest)" "${best_p50[baseline]:--}" "${best_p50[zarnd]:--}"
printf '   %-26s %12s %12s   %-34s %s\n' "failed exchanges" "${failures[baseline]}" "${failures[zarnd]}" "none" "$fail_verdict"
printf '   %-26s %12s %12s\n' "RSS right after start KiB" "$baseline_rss_start" "$zarnd_rss_start"
printf '   %-26s %12s %12s   %-34s %s\n' "RSS idle after load KiB" "$baseline_rss_idle" "$zarnd_rss_idle" \
  "< ${max_idle_rss_kib} KiB" "$rss_verdict"
echo
if ((verdict == 0)); then
  echo "socket_bench: PASS"
else
  echo "socket_bench: FAIL (a target was missed)"
fi
exit "$verdict"
