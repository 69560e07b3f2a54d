# shellcheck shell=bash
# Resident set, threads and CPU of keln-core: idle after "ready", and through a signed-in,
# connected stretch against keln-dev-service. Sourced by bench/run.

ticks_per_second=$(getconf CLK_TCK)

# CPU time of PID while COMMAND runs: records PREFIX_cpu_ms, PREFIX_seconds (wall time) and
# PREFIX_cpu_percent (of one CPU).
measure_cpu() {  # PID PREFIX COMMAND...
  local pid=$1 prefix=$2 ticks0 ticks1 start end
  shift 2
  ticks0=$(cpu_ticks "$pid")
  start=$(now_ns)
  "$@"
  ticks1=$(cpu_ticks "$pid")
  end=$(now_ns)
  result[${prefix}_cpu_ms]=$(((ticks1 - ticks0) * 1000 / ticks_per_second))
  result[${prefix}_seconds]=$(awk -v ns=$((end - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  result[${prefix}_cpu_percent]=$(awk -v t=$((ticks1 - ticks0)) -v hz="$ticks_per_second" -v ns=$((end - start)) \
    'BEGIN { printf "%.2f", 100 * t / hz / (ns / 1e9) }')
}

section_idle() {
  echo "Idle: keln-core after \"ready\", then ${idle_seconds} s with no page open" >&2
  start_core idle "$build/core/keln-core"
  local host=$host_pid pid=$core_pid
  sleep "$settle_seconds"
  sample_footprint "$pid" ready
  measure_cpu "$pid" idle sleep "$idle_seconds"
  sample_footprint "$pid" idle
  say "after \"ready\": ${result[ready_rss_mib]} MiB, ${result[ready_threads]} threads;" \
    "idle: ${result[idle_cpu_ms]} ms of CPU in ${result[idle_seconds]} s"
  stop_core idle "$host"
}

# Posts one action of the page. One that fails is posted again for up to 10 s: the application
# refuses actions while a refresh of its own runs, as after signing in.
page_action() {
  local name=$1 body=$2 status attempt
  for ((attempt = 0; attempt < 50; attempt++)); do
    status=$(curl -sS --max-time 60 -o "$work/action.out" -w '%{http_code}' \
      -H 'Content-Type: application/json' --data-binary "$body" "${core_url}action/$name") || status=000
    [[ $status == 200 ]] && return 0
    sleep 0.2
  done
  fail "the $name action answered $status: $(cat "$work/action.out")"
}

# Reads the state as the page does, into $work/page.state.
read_state() {
  [[ $(fetch "${core_url}state" "$work/page.state") == 200 ]] || fail "the state route did not answer 200"
}

state_shows() { grep -q -- "$1" "$work/page.state"; }

await_state() {
  local pattern=$1 i
  for ((i = 0; i < 100; i++)); do
    read_state
    state_shows "$pattern" && return 0
    sleep 0.2
  done
  fail "the state never showed $pattern: $(cat "$work/page.state")"
}

# The page as a window shows it: one state poll every 2 seconds, for `seconds`.
poll_like_the_page() {
  local seconds=$1 deadline left
  deadline=$(($(now_ns) + seconds * 1000000000))
  while :; do
    read_state
    left=$((deadline - $(now_ns)))
    ((left > 0)) || break
    ((left < 2000000000)) || left=2000000000
    sleep "$(awk -v ns="$left" 'BEGIN { printf "%.3f", ns / 1e9 }')"
  done
}

start_dev_service() {
  local https_port control_port
  https_port=$(dev_setting port "$build")
  control_port=$(dev_setting controlPort "$build")
  "$build/tools/dev-service/keln-dev-service" --port "$https_port" --control-port "$control_port" \
    --data-dir "$build/dev-service" >"$work/dev-service.out" 2>&1 &
  service_pid=$!
  started_pids+=("$service_pid")
  await_line "$work/dev-service.out" '^ready' "$service_pid" 30 || fail "keln-dev-service did not start: $(cat "$work/dev-service.out")"
}

section_signed_in() {
  echo "Signed in: keln-core-dev against keln-dev-service, signed in and connected for ${signed_in_seconds} s, the page polling" >&2
  start_dev_service
  start_core signed-in "$build/core/keln-core-dev"
  local host=$host_pid pid=$core_pid location
  sleep "$settle_seconds"
  sample_footprint "$pid" dev_ready
  page_action login '{"email":"demo@keln.test","password":"keln-demo-pass"}'
  await_state '"authenticated":true'
  await_state '"locations":\[{"id"'
  location=$(sed -n 's/.*"locations":\[{"id":"\([^"]*\)".*/\1/p' "$work/page.state")
  page_action settings "{\"location\":\"$location\"}"
  page_action connect '{}'
  await_state '"status":"connected"'
  measure_cpu "$pid" signed_in poll_like_the_page "$signed_in_seconds"
  sample_footprint "$pid" signed_in
  read_state
  state_shows '"status":"connected"' || fail "the tunnel was no longer connected: $(cat "$work/page.state")"
  say "signed in and connected to $location: ${result[signed_in_rss_mib]} MiB, ${result[signed_in_threads]} threads," \
    "${result[signed_in_cpu_ms]} ms of CPU in ${result[signed_in_seconds]} s"
  stop_core signed-in "$host"
  stop_process "$service_pid"
}
