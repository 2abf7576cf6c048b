#!/usr/bin/env bash
# Measures zarnd's socket against two framing-only servers in one run on this machine:
# plain threads with blocking calls (the baseline the targets are judged against) and the
# same framing on Asio coroutines (for reference). Then it holds hostile clients against
# zarnd and reads its private memory. Checks zarnd's throughput, tail latency, idle memory
# and memory under hostile clients against their targets. Exits 0 when every target is
# met, 1 when one is missed, 2 on setup errors.
#
# Usage: bench/socket_bench.sh [BUILD_DIR]     (default: build/release of this tree)
#
# Environment:
#   ZARN_BENCH_CLIENTS=64        concurrent clients
#   ZARN_BENCH_EXCHANGES=500     timed exchanges per client and run
#   ZARN_BENCH_WARMUP=20         untimed exchanges per client before each run
#   ZARN_BENCH_ROUNDS=5          runs per server, in turn; the medians count
#   ZARN_BENCH_IDLE_SECONDS=2    quiet time before zarnd's idle memory is read
#   ZARN_BENCH_HOSTILE=1         0 skips the hostile clients
#   ZARN_BENCH_STAND_IN=1        measure a blocking baseline server in zarnd's place
#                                (checks this script while zarnd is not built)

# shellcheck disable=SC2317  # stop and cleanup are reached only through the trap
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-$here/../build/release}
build=$(cd "$build" 2>/dev/null && pwd) || { echo "socket_bench: no build directory ${1:-$here/../build/release}" >&2; exit 2; }

clients=${ZARN_BENCH_CLIENTS:-64}
exchanges=${ZARN_BENCH_EXCHANGES:-500}
warmup=${ZARN_BENCH_WARMUP:-20}
rounds=${ZARN_BENCH_ROUNDS:-5}
idle_seconds=${ZARN_BENCH_IDLE_SECONDS:-2}
hostile=${ZARN_BENCH_HOSTILE:-1}
stand_in=${ZARN_BENCH_STAND_IN:-0}

# Targets for zarnd, against the blocking baseline.
min_rate_ratio=0.70      # of its exchanges per second
max_p99_ratio=1.5        # of its p99 latency
max_idle_anon_kib=8192   # 8 MiB of private memory (RssAnon), strictly below; resident
                         # memory (VmRSS) adds some 11 MiB of mapped libraries, shown too
# Hostile clients: 1,100 idle connections, 400 lines of 1 MiB with no line feed and 150
# unread lists of 10,000 servers. zarnd holds at most 16 MiB of partial lines and 32 MiB
# of unread replies, and answers one list at a time (a few times the list's 2.4 MB).
hostile_idle=1100
hostile_endless=400
hostile_unread=150
hostile_list_size=10000
max_hostile_growth_kib=$(((16 + 32 + 32) * 1024))

load=$build/bin/zarn_socket_load
blocking=$build/bin/zarn_blocking_server
asio_server=$build/bin/zarn_baseline_server
hostile_tool=$build/bin/zarn_hostile_clients
zarnd=$build/bin/zarnd
for program in "$load" "$blocking" "$asio_server"; do
  [[ -x $program ]] || { echo "socket_bench: $program is not built" >&2; exit 2; }
done
if [[ $stand_in != 1 && ! -x $zarnd ]]; then
  echo "socket_bench: $zarnd is not built (ZARN_BENCH_STAND_IN=1 measures a baseline server in its place)" >&2
  exit 2
fi
if [[ $stand_in == 1 ]]; then hostile=0; fi
if [[ $hostile == 1 && ! -x $hostile_tool ]]; then
  echo "socket_bench: $hostile_tool is not built (ZARN_BENCH_HOSTILE=0 skips the hostile clients)" >&2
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

# status_kib PID FIELD: a memory figure (VmRSS, RssAnon) of PID in KiB.
status_kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

# field LINE KEY: the value of KEY=... in a RESULT line.
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$1"; }

# median VALUES...: the middle value (the mean of the middle two for an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A zero figure (every exchange failed) makes a ratio meaningless; the failure count
# already fails the run then.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "n/a" }'; }

names=(blocking asio zarnd)
start blocking "$tmp/blocking.sock" "$blocking" --socket "$tmp/blocking.sock"
blocking_pid=$started_pid
start asio "$tmp/asio.sock" "$asio_server" --socket "$tmp/asio.sock"
# shellcheck disable=SC2034  # read through ${name}_pid below
asio_pid=$started_pid
if [[ $stand_in == 1 ]]; then
  subject_name="zarnd (stand-in: blocking baseline)"
  start zarnd "$tmp/zarnd.sock" "$blocking" --socket "$tmp/zarnd.sock"
else
  subject_name=zarnd
  start zarnd "$tmp/zarnd.sock" "$zarnd" --state-dir "$tmp/state" --socket "$tmp/zarnd.sock" --trusttunnel /nonexistent
fi
zarnd_pid=$started_pid
zarnd_rss_start=$(status_kib "$zarnd_pid" VmRSS)

declare -A rates=() p99s=() p50s=() failures=()
rate_ratios=()
p99_ratios=()
for name in "${names[@]}"; do failures[$name]=0; done

# measure NAME ROUND: one load run against NAME's socket. Sets measured_rate and
# measured_p99 (empty when the run printed no result).
measure() {
  local name=$1 round=$2 out result failed status=0
  out=$tmp/load-$name-$round.txt
  measured_rate=
  measured_p99=
  echo "== round $round: $name"
  "$load" --socket "$tmp/$name.sock" --clients "$clients" --exchanges "$exchanges" --warmup "$warmup" >"$out" 2>&1 ||
    status=$?
  sed 's/^/   /' "$out"
  result=$(grep '^RESULT ' "$out" || true)
  if [[ -z $result ]]; then
    echo "socket_bench: the load tool printed no RESULT line (exit status $status)" >&2
    failures[$name]=$((failures[$name] + 1))
    return 0
  fi
  measured_rate=$(field "$result" exchanges_per_sec)
  measured_p99=$(field "$result" p99_us)
  failed=$(field "$result" failures)
  failures[$name]=$((failures[$name] + failed))
  rates[$name]+="$measured_rate "
  p99s[$name]+="$measured_p99 "
  p50s[$name]+="$(field "$result" p50_us) "
}

# Each round measures the three servers back to back, and zarnd's ratios are taken
# within the round: the machine's slow and quick moments then fall on both sides.
for ((round = 1; round <= rounds; round++)); do
  measure blocking "$round"
  base_rate=$measured_rate base_p99=$measured_p99
  measure asio "$round"
  measure zarnd "$round"
  rate_ratios+=("$(ratio "${measured_rate:-0}" "${base_rate:-0}")")
  p99_ratios+=("$(ratio "${measured_p99:-0}" "${base_p99:-0}")")
done

for name in "${names[@]}"; do
  pid_var=${name}_pid
  if ! kill -0 "${!pid_var}" 2>/dev/null; then
    echo "socket_bench: $name died during the load; its output:" >&2
    cat "$tmp/$name.log" >&2
    exit 1
  fi
done

sleep "$idle_seconds"
zarnd_rss_idle=$(status_kib "$zarnd_pid" VmRSS)
zarnd_anon_idle=$(status_kib "$zarnd_pid" RssAnon)
blocking_rss_idle=$(status_kib "$blocking_pid" VmRSS)
blocking_anon_idle=$(status_kib "$blocking_pid" RssAnon)

# Hostile clients: what they make zarnd hold while they are connected, whether another
# client is answered meanwhile, and what is left once they are gone.
hostile_verdict=skipped
if [[ $hostile == 1 ]]; then
  echo "== hostile clients: $hostile_idle idle, $hostile_endless endless lines, $hostile_unread unread lists"
  hostile_out=$tmp/hostile.txt
  # The list they ask for, answered once first: its buffers are kept for the next
  # request, as in normal use.
  if ! "$hostile_tool" --socket "$tmp/zarnd.sock" --list "$tmp/state/servers.json" \
    --list-size "$hostile_list_size" >"$tmp/list.txt" 2>&1; then
    cat "$tmp/list.txt" >&2
    exit 2
  fi
  zarnd_anon_before=$(status_kib "$zarnd_pid" RssAnon)
  "$hostile_tool" --socket "$tmp/zarnd.sock" --idle "$hostile_idle" --endless "$hostile_endless" \
    --unread "$hostile_unread" --hold 120 >"$hostile_out" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  zarnd_anon_peak=$zarnd_anon_before
  for ((i = 0; i < 1200; i++)); do
    anon=$(status_kib "$zarnd_pid" RssAnon)
    ((anon > zarnd_anon_peak)) && zarnd_anon_peak=$anon
    grep -q '^READY' "$hostile_out" && break
    kill -0 "$hostile_pid" 2>/dev/null || break
    sleep 0.05
  done
  sed 's/^/   /' "$hostile_out"
  answered=0
  if grep -q '^READY' "$hostile_out"; then
    # A status from another client while they are all still connected.
    if "$load" --socket "$tmp/zarnd.sock" --clients 1 --exchanges 1 --warmup 0 --deadline 20 >"$tmp/status.txt" 2>&1; then
      answered=1
    fi
    sed 's/^/   /' "$tmp/status.txt"
    anon=$(status_kib "$zarnd_pid" RssAnon)
    ((anon > zarnd_anon_peak)) && zarnd_anon_peak=$anon
  else
    echo "socket_bench: the hostile clients did not get ready" >&2
  fi
  stop "$hostile_pid"
  sleep "$idle_seconds"
  zarnd_anon_after=$(status_kib "$zarnd_pid" RssAnon)
  hostile_growth=$((zarnd_anon_peak - zarnd_anon_before))
  hostile_ok=$((answered == 1 && hostile_growth < max_hostile_growth_kib ? 1 : 0))
  if kill -0 "$zarnd_pid" 2>/dev/null && ((hostile_ok == 1)); then hostile_verdict=PASS; else hostile_verdict=FAIL; fi
fi

rate_ratio=$(median "${rate_ratios[@]}")
p99_ratio=$(median "${p99_ratios[@]}")
rate_ok=$(awk -v r="$rate_ratio" -v m="$min_rate_ratio" 'BEGIN { print (r != "n/a" && r + 0 >= m) ? 1 : 0 }')
p99_ok=$(awk -v r="$p99_ratio" -v m="$max_p99_ratio" 'BEGIN { print (r != "n/a" && r + 0 <= m) ? 1 : 0 }')
rss_ok=$((zarnd_anon_idle < max_idle_anon_kib ? 1 : 0))
fail_ok=1
for name in "${names[@]}"; do ((failures[$name] == 0)) || fail_ok=0; done
verdict=0
if [[ $rate_ok != 1 || $p99_ok != 1 || $rss_ok != 1 || $fail_ok != 1 || $hostile_verdict == FAIL ]]; then verdict=1; fi
word() { if [[ $1 == 1 ]]; then echo PASS; else echo FAIL; fi; }

# shellcheck disable=SC2086  # the per-server lists are meant to split into words
{
  med_rate_blocking=$(median ${rates[blocking]:-}) med_rate_asio=$(median ${rates[asio]:-}) med_rate_zarnd=$(median ${rates[zarnd]:-})
  med_p99_blocking=$(median ${p99s[blocking]:-}) med_p99_asio=$(median ${p99s[asio]:-}) med_p99_zarnd=$(median ${p99s[zarnd]:-})
  med_p50_blocking=$(median ${p50s[blocking]:-}) med_p50_asio=$(median ${p50s[asio]:-}) med_p50_zarnd=$(median ${p50s[zarnd]:-})
}

echo
echo "== summary: $clients clients, $exchanges exchanges each, medians of $rounds rounds"
echo "   subject: $subject_name; ratios are zarnd / blocking threads within each round"
printf '   %-28s %10s %10s %10s   %-36s %s\n' "" blocking asio zarnd target verdict
printf '   %-28s %10s %10s %10s   %-36s %s\n' "exchanges/s" "$med_rate_blocking" "$med_rate_asio" "$med_rate_zarnd" \
  ">= ${min_rate_ratio} x blocking (is ${rate_ratio})" "$(word "$rate_ok")"
printf '   %-28s %10s %10s %10s   %-36s %s\n' "p99 latency us" "$med_p99_blocking" "$med_p99_asio" "$med_p99_zarnd" \
  "<= ${max_p99_ratio} x blocking (is ${p99_ratio})" "$(word "$p99_ok")"
printf '   %-28s %10s %10s %10s\n' "p50 latency us" "$med_p50_blocking" "$med_p50_asio" "$med_p50_zarnd"
printf '   %-28s %10s %10s %10s   %-36s %s\n' "failed exchanges" "${failures[blocking]}" "${failures[asio]}" \
  "${failures[zarnd]}" "none" "$(word "$fail_ok")"
echo "   zarnd / blocking by round: exchanges/s ${rate_ratios[*]}; p99 ${p99_ratios[*]}"
printf '   %-28s %10s %10s %10s\n' "RSS right after start KiB" "" "" "$zarnd_rss_start"
printf '   %-28s %10s %10s %10s\n' "RSS idle after load KiB" "$blocking_rss_idle" "" "$zarnd_rss_idle"
printf '   %-28s %10s %10s %10s   %-36s %s\n' "RssAnon idle after load KiB" "$blocking_anon_idle" "" "$zarnd_anon_idle" \
  "< ${max_idle_anon_kib} KiB" "$(word "$rss_ok")"
if [[ $hostile == 1 ]]; then
  printf '   %-28s %10s %10s %10s\n' "RssAnon, one list answered" "" "" "$zarnd_anon_before"
  printf '   %-28s %10s %10s %10s   %-36s %s\n' "RssAnon peak, hostile KiB" "" "" "$zarnd_anon_peak" \
    "< before + $max_hostile_growth_kib, status answered" "$hostile_verdict"
  printf '   %-28s %10s %10s %10s\n' "RssAnon after they left KiB" "" "" "$zarnd_anon_after"
fi
echo
if ((verdict == 0)); then
  echo "socket_bench: PASS"
else
  echo "socket_bench: FAIL (a target was missed)"
fi
exit "$verdict"
