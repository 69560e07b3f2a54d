# shellcheck shell=bash
# The desktop: Keln's cold start beside Chromium's app mode on the same page, and the whole
# app's footprint and wake-ups with the window shown and hidden, in a desktop session of its own
# (bench/lib/desktop-session does the measuring). Sourced by bench/run.

section_desktop() {
  echo "Desktop: $desktop_runs cold starts of Keln and of Chromium's app mode; idle ${desktop_shown_seconds} s shown," \
    "${desktop_hidden_seconds} s hidden, ${desktop_long_seconds} s more hidden" >&2
  start_dev_service
  KELN_BENCH_SETTLE_SECONDS=$settle_seconds tests/desktop/desktop-session bench/lib/desktop-session "$work" "$build" \
    "$desktop_runs" "$desktop_shown_seconds" "$desktop_hidden_seconds" "$desktop_long_seconds" ||
    fail "the desktop runs failed"
  stop_process "$service_pid"
  local name value
  while IFS='=' read -r name value; do result[desktop_$name]=$value; done <"$work/desktop.results"
}
