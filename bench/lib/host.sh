# shellcheck shell=bash
# The host program, Keln, on the simulated system: idle with its real keln-core once the page is
# up, then with a probing core that times its "status" answers and writes its figures to a file
# (the host gives its core no standard error). Sourced by bench/run.

# Starts the Keln of BUNDLE on the simulated system as NAME; sets keln_pid and keln_input, a
# descriptor on the standard input it reads user events from. What the simulated desktop does
# (the page loaded, alerts) goes to $work/NAME.err, one JSON object a line.
start_keln() {  # NAME BUNDLE
  local name=$1 program=$2/Contents/MacOS/Keln
  mkfifo "$work/$name.in"
  "$program" --simulate "$work/$name.state" <"$work/$name.in" >/dev/null 2>"$work/$name.err" &
  keln_pid=$!
  started_pids+=("$keln_pid")
  exec {keln_input}>"$work/$name.in"
}

# Quits it as a user does ("Disconnect and Quit") and checks it ended cleanly.
stop_keln() {  # NAME
  local status=0
  echo quit >&"$keln_input"
  exec {keln_input}>&-
  wait "$keln_pid" || status=$?
  forget_pid "$keln_pid"
  ((status == 0)) || fail "Keln ($1) ended with $status: $(tail -n 3 "$work/$1.err")"
}

section_host() {
  echo "Host: Keln --simulate with keln-core, idle ${idle_seconds} s once the page is up" >&2
  start_keln host "$build/Keln.app"
  await_line "$work/host.err" '"effect":"load"' "$keln_pid" 20 || fail "Keln never loaded its page: $(cat "$work/host.err")"
  sleep "$settle_seconds"
  sample_footprint "$keln_pid" host_ready
  measure_cpu "$keln_pid" host_idle sleep "$idle_seconds"
  sample_footprint "$keln_pid" host_idle
  say "Keln: ${result[host_ready_rss_mib]} MiB, ${result[host_ready_threads]} threads;" \
    "idle: ${result[host_idle_cpu_ms]} ms of CPU in ${result[host_idle_seconds]} s"
  stop_keln host

  echo "Host: $status_calls \"status\" requests, ${status_gap_ms} ms apart, not connected" >&2
  export KELN_BENCH_STATUS_CALLS=$status_calls KELN_BENCH_STATUS_GAP_MS=$status_gap_ms
  export KELN_BENCH_STATUS_REPORT=$work/probe.report
  start_keln probe "$build/bench/status-probe/Keln.app"
  local seconds=$((status_calls * status_gap_ms / 1000 + 20))
  await_line "$work/probe.report" '^status' "$keln_pid" "$seconds" ||
    fail "the status probe gave no figures: $(tail -n 5 "$work/probe.err")"
  grep -q '^status_ms ' "$work/probe.report" || fail "$(cat "$work/probe.report")"
  sed -n 's/^status_ms //p' "$work/probe.report" >"$work/status.out"
  say "status: $(cat "$work/status.out")"
  stop_keln probe
}
