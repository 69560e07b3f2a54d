# shellcheck shell=bash
# The final table of bench/run. Sourced; reads result[], $work/startup.out and $work/micro.csv.

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# A field of one line of keln-bench-host's start-up figures: startup_value core_ready_ms median
startup_value() { sed -n "s/^$1 .*$2=\([0-9.]*\).*/\1/p" "$work/startup.out"; }

report_http() {
  local keln=${result[http_keln]} go=${result[http_go]} nginx=${result[http_nginx]}
  echo
  echo "State route, requests/s (wrk -t$http_threads -c$http_connections, median of $http_rounds × $http_seconds s, lowest-highest; ${result[http_body_bytes]}-byte body)"
  printf '  %-34s %10s   %-13s\n' "keln-core" "$keln" "${result[http_keln_range]}"
  printf '  %-34s %10s   %-13s   keln/go     %s\n' "Go net/http" "$go" "${result[http_go_range]}" "$(ratio "$keln" "$go")"
  printf '  %-34s %10s   %-13s   keln/nginx  %s\n' "nginx, one worker" "$nginx" "${result[http_nginx_range]}" \
    "$(ratio "$keln" "$nginx")"
}

report_startup() {
  local ready first true_exit
  ready=$(startup_value core_ready_ms median)
  first=$(startup_value core_first_request_ms median)
  true_exit=$(startup_value true_exit_ms median)
  echo
  echo "Start, ms (median of $startup_runs; min, 90th percentile)"
  printf '  %-34s %10s   (%s, %s)\n' 'keln-core exec → "ready"' "$ready" \
    "$(startup_value core_ready_ms min)" "$(startup_value core_ready_ms p90)"
  printf '  %-34s %10s   (%s, %s)\n' 'keln-core exec → first request' "$first" \
    "$(startup_value core_first_request_ms min)" "$(startup_value core_first_request_ms p90)"
  printf '  %-34s %10s   (%s, %s)\n' 'keln-core exec → exit, no arguments' "$(startup_value core_refused_exit_ms median)" \
    "$(startup_value core_refused_exit_ms min)" "$(startup_value core_refused_exit_ms p90)"
  printf '  %-34s %10s   (%s, %s)   ready/true  %s\n' '/bin/true spawn → exit' "$true_exit" \
    "$(startup_value true_exit_ms min)" "$(startup_value true_exit_ms p90)" "$(ratio "$ready" "$true_exit")"
  printf '  %-34s %10s   ready/3ms   %s\n' 'goal: exec → "ready"' 3 "$(ratio "$ready" 3)"
}

footprint_row() {  # LABEL PREFIX [CPU_PREFIX]
  local cpu=""
  [[ -n ${3:-} ]] && cpu="${result[${3}_cpu_percent]} % (${result[${3}_cpu_ms]} ms in ${result[${3}_seconds]} s)"
  printf '  %-34s %8s %8s %8s   %s\n' "$1" "${result[${2}_rss_mib]}" "${result[${2}_peak_mib]}" "${result[${2}_threads]}" "$cpu"
}

report_footprint() {
  echo
  printf '%-36s %8s %8s %8s   %s\n' "Footprint" "RSS MiB" "peak MiB" "threads" "CPU over the stretch"
  if [[ -n ${result[ready_rss_mib]:-} ]]; then
    footprint_row "keln-core, \"ready\" + ${settle_seconds} s" ready
    footprint_row "keln-core, idle ${idle_seconds} s, no page" idle idle
  fi
  if [[ -n ${result[dev_ready_rss_mib]:-} ]]; then
    footprint_row "keln-core-dev, \"ready\" + ${settle_seconds} s" dev_ready
    footprint_row "keln-core-dev, signed in ${signed_in_seconds} s" signed_in signed_in
  fi
  if [[ -n ${result[host_ready_rss_mib]:-} ]]; then
    footprint_row "Keln --simulate, page up + ${settle_seconds} s" host_ready
    footprint_row "Keln --simulate, idle ${idle_seconds} s" host_idle host_idle
  fi
}

# A field of the status probe's line: status_value median
status_value() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p" "$work/status.out"; }

report_host_status() {
  local median
  median=$(status_value median)
  echo
  echo "Keln's \"status\" answers while not connected, ms (${status_calls} requests, ${status_gap_ms} ms apart)"
  printf '  %-34s %10s   (p99 %s, max %s)   median/1ms  %s\n' "request written → answer read" "$median" \
    "$(status_value p99)" "$(status_value max)" "$(ratio "$median" 1)"
  printf '  %-34s %10s of %s\n' "answers slower than 1 ms" "$(status_value over_1ms)" "$(status_value calls)"
}

# Median rows of the micro-benchmarks (the only rows when there was one repetition), fields
# separated by "|": name, CPU time, real time, time unit, items/s, label. The file starts with
# the library's context lines; the table follows its header.
micro_rows() {
  awk -F, -v aggregated=$((micro_repetitions > 1)) '
    /^name,iterations,/ { table = 1; next }
    table && (aggregated ? $1 ~ /_median"$/ : 1) {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
      label = $8; gsub(/"/, "", label)
      print name "|" $4 "|" $3 "|" $5 "|" $7 "|" label
    }' "$work/micro.csv"
}

# A time in the library's unit, in the unit that suits it.
human_time() {
  awk -v t="$1" -v u="$2" 'BEGIN {
    ns = t * (u == "ms" ? 1e6 : (u == "us" ? 1e3 : (u == "s" ? 1e9 : 1)))
    if (ns >= 1e6) printf "%.2f ms", ns / 1e6; else if (ns >= 1e3) printf "%.2f µs", ns / 1e3; else printf "%.0f ns", ns
  }'
}

human_rate() { awk -v r="$1" 'BEGIN { if (r >= 1e6) printf "%.2fM", r / 1e6; else if (r >= 1e3) printf "%.1fk", r / 1e3; else printf "%.0f", r }'; }

report_micro() {
  local name cpu real unit items label rows
  rows=$(micro_rows)
  echo
  echo "Bridge round trips/s (two pipes, a thread answering each request at once; real time)"
  while IFS='|' read -r name cpu real unit items label; do
    [[ $name == BM_Bridge_* ]] || continue
    name=${name#BM_Bridge_}
    name=${name//\/real_time/}
    printf '  %-40s %9s/s   %s\n' "${name%%/threads:*}" "$(human_rate "$items")" "$label"
  done <<<"$rows"
  echo
  echo "Hot paths, CPU time per operation (median of $micro_repetitions)"
  while IFS='|' read -r name cpu real unit items label; do
    [[ $name == BM_* && $name != BM_Bridge_* ]] || continue
    printf '  %-40s %11s   %s\n' "${name#BM_}" "$(human_time "$cpu" "$unit")" "$label"
  done <<<"$rows"
}

# Median, minimum and 90th percentile of one column of a file of numbers: "median min p90".
column_spread() {  # FILE COLUMN
  awk -v c="$2" '{ print $c }' "$1" | sort -n | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "- - -"; exit }
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.1f %.1f %.1f\n", m, v[1], v[int(0.9 * (NR - 1) + 1.5)] }'
}

# Keln's starts as consecutive phases (each from the later of the milestones before it), so
# that they add up to exec → shown: exec→mapped, →ready, →painted, →shown.
keln_phases() {
  awk '{ mapped = $1; ready = $2 > mapped ? $2 - mapped : 0; after = $2 > mapped ? $2 : mapped
    painted = $3 > after ? $3 - after : 0; print mapped, ready, painted, $4 - $3 }' "$work/desktop.keln"
}

report_desktop_start() {
  local runs phases label column spread share paint
  runs=$(wc -l <"$work/desktop.keln")
  phases=$work/desktop.phases
  keln_phases >"$phases"
  paint=$(column_spread "$work/desktop.keln" 3 | cut -d' ' -f1)
  echo
  echo "Desktop cold start, ms from exec (median of $runs; min, 90th percentile; the phase and its share of exec → first paint)"
  column=1
  for label in "window mapped" 'core "ready"' "first paint" "first state drawn"; do
    read -r -a spread <<<"$(column_spread "$work/desktop.keln" "$column")"
    share=$(awk -v p="$(column_spread "$phases" "$column" | cut -d' ' -f1)" -v t="$paint" \
      'BEGIN { printf "%5.1f ms %3.0f %%", p, (t > 0 ? 100 * p / t : 0) }')
    printf '  %-34s %10s   (%s, %s)   %s\n' "Keln: $label" "${spread[0]}" "${spread[1]}" "${spread[2]}" "$share"
    column=$((column + 1))
  done
  column=1
  for label in "window mapped" "first paint" "first state drawn"; do
    read -r -a spread <<<"$(column_spread "$work/desktop.chromium" "$column")"
    printf '  %-34s %10s   (%s, %s)' "Chromium --app: $label" "${spread[0]}" "${spread[1]}" "${spread[2]}"
    [[ $label == "first paint" ]] && printf '   keln/chromium  %s' "$(ratio "$paint" "${spread[0]}")"
    echo
    column=$((column + 1))
  done
  printf '  %-34s %10s   paint/400ms  %s\n' "goal: exec → first paint" "400" "$(ratio "$paint" 400)"
  [[ -s $work/desktop.keln-signed-in ]] || return 0
  echo "Signed in as the seed user, the page drawn from the stored session (median of $(wc -l <"$work/desktop.keln-signed-in"); min, 90th percentile)"
  column=1
  for label in "window mapped" 'core "ready"' "first paint" "first state drawn"; do
    read -r -a spread <<<"$(column_spread "$work/desktop.keln-signed-in" "$column")"
    printf '  %-34s %10s   (%s, %s)\n' "Keln: $label" "${spread[0]}" "${spread[1]}" "${spread[2]}"
    column=$((column + 1))
  done
}

desktop_value() { echo "${result[desktop_$1]:--}"; }

desktop_processes=(keln web network core sum)

desktop_header() {
  printf '  %-26s' ""
  for process in "${desktop_processes[@]}"; do printf ' %15s' "$process"; done
  echo
}

# One stage's row: every process's FIGURE, with its BRACKETED figure beside it.
desktop_row() {  # LABEL STAGE FIGURE BRACKETED
  local process
  printf '  %-26s' "$1"
  for process in "${desktop_processes[@]}"; do
    printf ' %15s' "$(desktop_value "${2}_${process}_$3") ($(desktop_value "${2}_${process}_$4"))"
  done
  echo
}

report_desktop_footprint() {
  echo
  echo "Desktop footprint, MiB (PSS from smaps_rollup; RSS in brackets), no tunnel: $(desktop_value processes)"
  desktop_header
  desktop_row "window shown" shown pss rss
  desktop_row "hidden" hidden pss rss
  desktop_row "hidden $desktop_long_seconds s more" hidden_long pss rss
  desktop_row "signed in, shown" in_shown pss rss
  desktop_row "signed in, hidden" in_hidden pss rss
  printf '  %-26s shown %s, hidden %s, hidden longer %s; signed in: shown %s, hidden %s MiB\n' "private dirty, sum" \
    "$(desktop_value shown_sum_private)" "$(desktop_value hidden_sum_private)" "$(desktop_value hidden_long_sum_private)" \
    "$(desktop_value in_shown_sum_private)" "$(desktop_value in_hidden_sum_private)"
  printf '  %-26s %s MiB at its first sample, %s at its end, %s at most (%s samples a minute apart)\n' \
    "private dirty, longer" "$(desktop_value growth_private_first)" "$(desktop_value growth_private_last)" \
    "$(desktop_value growth_private_most)" "$(desktop_value growth_samples)"
  printf '  %-26s %s MiB   hidden/120MiB  %s\n' "goal: hidden PSS sum" "$(desktop_value hidden_sum_pss)" \
    "$(ratio "$(desktop_value hidden_sum_pss)" 120)"
}

report_desktop_wakeups() {
  echo
  echo "Desktop wake-ups: context switches per second (voluntary and involuntary, every thread), CPU ms in brackets"
  desktop_header
  desktop_row "shown, $desktop_shown_seconds s" shown wakeups cpu_ms
  desktop_row "hidden, $desktop_hidden_seconds s" hidden wakeups cpu_ms
  desktop_row "signed in, shown" in_shown wakeups cpu_ms
  desktop_row "signed in, hidden" in_hidden wakeups cpu_ms
  printf '  %-26s %s/s   hidden/2  %s\n' "goal: hidden, whole app" "$(desktop_value hidden_sum_wakeups)" \
    "$(ratio "$(desktop_value hidden_sum_wakeups)" 2)"
}

print_report() {
  echo
  echo "Keln benchmarks: $started_at, $(nproc) CPUs, load average at start $load_at_start"
  echo "(one run on one machine; compare ratios, and figures only with runs on the same machine)"
  wants http && report_http
  wants startup && report_startup
  if wants idle || wants signed-in || wants host; then report_footprint; fi
  wants host && report_host_status
  wants tunnel && report_tunnel
  if wants desktop; then
    report_desktop_start
    report_desktop_footprint
    report_desktop_wakeups
  fi
  wants micro && report_micro
  return 0
}
