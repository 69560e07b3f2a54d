# shellcheck shell=bash
# The state route of keln-core against Go's net/http and nginx serving the same bytes with the
# same header fields, measured with wrk in interleaved rounds. Sourced by bench/run.

go_port=18081     # fixed ports are safe: the run has a network namespace of its own
nginx_port=18080

# The answer's header fields without the status line and the fields every server writes
# itself (Date, Content-Length, and nginx's Server and Connection), one "Name: value" a line.
own_fields() {
  tr -d '\r' <"$1" | awk 'NR > 1 && NF > 0' | grep -viE '^(date|content-length|server|connection): '
}

# A text as an nginx quoted string: backslashes and quotes escaped, and every "$" taken from a
# variable, since nginx would read it as the start of one.
nginx_quoted() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\$/\$\{dollar\}}
  printf '"%s"' "$text"
}

write_nginx_config() {
  local dir=$1 path=$2 fields=$3 body=$4 line name value body_text temp
  mkdir -p "$dir/temp"
  body_text=$(cat "$body"; echo x)  # the x keeps the body's final line feed
  body_text=${body_text%x}
  {
    # One process serving, which needs no switch of user, so the run also works in a user
    # namespace; its event loop is a worker's.
    echo "master_process off;"
    echo "daemon off;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log warn;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  access_log off;"
    echo "  server_tokens off;"
    # Keep-alive connections stay open as with the other two servers (nginx's default closes
    # them every 1000 requests).
    echo "  keepalive_requests 1000000000;"
    for temp in client_body proxy fastcgi uwsgi scgi; do echo "  ${temp}_temp_path $dir/temp/$temp;"; done
    echo "  geo \$dollar { default \"\$\"; }"
    echo "  server {"
    echo "    listen 127.0.0.1:$nginx_port;"
    echo "    location = $path {"
    while IFS= read -r line; do
      name=${line%%: *}
      value=${line#*: }
      if [[ ${name,,} == content-type ]]; then
        echo "      default_type $(nginx_quoted "$value");"
      else
        echo "      add_header $name $(nginx_quoted "$value") always;"
      fi
    done <"$fields"
    echo "      return 200 $(nginx_quoted "$body_text");"
    echo "    }"
    echo "    location / { return 404; }"
    echo "  }"
    echo "}"
  } >"$dir/nginx.conf"
}

start_go_peer() {
  local path=$1
  "$build/bench/state-server" "127.0.0.1:$go_port" "$path" "$work/state.fields" "$work/state.body" >"$work/go.out" 2>&1 &
  go_pid=$!
  started_pids+=("$go_pid")
  await_line "$work/go.out" '^listening ' "$go_pid" 20 || fail "the Go peer did not start: $(cat "$work/go.out")"
}

start_nginx_peer() {
  local path=$1
  write_nginx_config "$work/nginx" "$path" "$work/state.fields" "$work/state.body"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  started_pids+=("$nginx_pid")
  local i
  for ((i = 0; i < 200; i++)); do
    [[ $(fetch "http://127.0.0.1:$nginx_port$path" /dev/null 2>/dev/null) == 200 ]] && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  fail "nginx did not start: $(cat "$work/nginx.out" "$work/nginx/error.log" 2>/dev/null)"
}

# Fetches `url` as `name` and checks that it answers keln-core's bytes and fields; records the
# size of the whole answer, which the measuring runs check wrk's byte count against.
check_same_answer() {
  local name=$1 url=$2 status
  status=$(fetch "$url" "$work/$name.body" "$work/$name.head") || fail "$name: no answer at $url"
  [[ $status == 200 ]] || fail "$name answered $status"
  cmp -s "$work/$name.body" "$work/state.body" || fail "$name's body differs from keln-core's"
  diff <(own_fields "$work/$name.head" | sort) <(sort "$work/state.fields") >"$work/$name.fields-diff" ||
    fail "$name's header fields differ from keln-core's: $(cat "$work/$name.fields-diff")"
  answer_bytes[$name]=$(($(stat -c %s "$work/$name.head") + $(stat -c %s "$work/$name.body")))
}

# One wrk run against `url`; prints its figures line. CHECK_EACH=1 checks every answer.
run_wrk() {
  local url=$1 seconds=$2 check_each=$3
  KELN_WRK_CHECK_EACH=$check_each KELN_WRK_BODY_BYTES=$body_bytes \
    wrk -t "$http_threads" -c "$http_connections" -d "${seconds}s" --timeout 5s \
    -s bench/http/wrk_check.lua "$url" | grep '^wrk '
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }

# A short run that checks every answer; also warms the server up.
verify_server() {
  local name=$1 url=$2 line checked wrong
  line=$(run_wrk "$url" 1 1) || fail "wrk failed against $name"
  checked=$(field "$line" checked)
  wrong=$(field "$line" wrong)
  ((checked > 0)) || fail "$name: wrk's check run counted no answers ($line)"
  ((wrong == 0 && $(field "$line" status_errors) == 0 && $(field "$line" socket_errors) == 0)) ||
    fail "$name: $wrong of $checked answers were not 200 with $body_bytes body bytes ($line)"
  say "$name: all $checked answers of the check run were 200 with the expected $body_bytes-byte body"
}

# A measuring run; prints requests per second after checking that nothing failed and that the
# bytes read fit the answers counted.
measure_server() {
  local name=$1 url=$2 line requests bytes expected slack
  line=$(run_wrk "$url" "$http_seconds" 0) || fail "wrk failed against $name"
  requests=$(field "$line" requests)
  bytes=$(field "$line" bytes)
  ((requests > 0)) || fail "$name: no answers ($line)"
  (($(field "$line" status_errors) == 0 && $(field "$line" socket_errors) == 0)) || fail "$name: errors in the run ($line)"
  # Answers cut off at the end of the run were read in part but not counted.
  expected=$((requests * answer_bytes[$name]))
  slack=$((http_connections * answer_bytes[$name]))
  ((bytes >= expected && bytes <= expected + slack)) ||
    fail "$name: $bytes bytes read for $requests answers of ${answer_bytes[$name]} bytes ($line)"
  say "$name: $requests answers in $(field "$line" seconds) s, latency p50 $(field "$line" p50_us) µs, p99 $(field "$line" p99_us) µs"
  awk -v n="$requests" -v s="$(field "$line" seconds)" 'BEGIN { printf "%.0f", n / s }'
}

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

section_http() {
  echo "State route: keln-core against Go's net/http and nginx (wrk -t$http_threads -c$http_connections, $http_rounds × ${http_seconds} s each)" >&2
  declare -gA answer_bytes=()
  start_core http "$build/core/keln-core"
  local keln_host=$host_pid state_url="${core_url}state"
  local path="/${state_url#http://*/}"
  [[ $(fetch "$state_url" "$work/state.body" "$work/keln.head") == 200 ]] || fail "keln-core's state route did not answer 200"
  own_fields "$work/keln.head" >"$work/state.fields"
  body_bytes=$(stat -c %s "$work/state.body")
  answer_bytes[keln]=$(($(stat -c %s "$work/keln.head") + body_bytes))

  start_go_peer "$path"
  start_nginx_peer "$path"
  declare -A url=([keln]=$state_url [go]="http://127.0.0.1:$go_port$path" [nginx]="http://127.0.0.1:$nginx_port$path")
  check_same_answer go "${url[go]}"
  check_same_answer nginx "${url[nginx]}"
  say "Go and nginx answer the same $body_bytes body bytes and header fields as keln-core"

  local name round rate
  declare -A rates=([keln]="" [go]="" [nginx]="")
  for name in keln go nginx; do verify_server "$name" "${url[$name]}"; done
  for ((round = 1; round <= http_rounds; round++)); do
    # Interleaved, so a change in the machine's load touches all three alike.
    for name in keln go nginx; do
      rate=$(measure_server "$name" "${url[$name]}")
      rates[$name]+=" $rate"
      say "round $round: $name $rate requests/s"
    done
  done
  for name in keln go nginx; do
    # shellcheck disable=SC2086
    result[http_$name]=$(median ${rates[$name]})
    result[http_${name}_range]=$(printf '%s\n' ${rates[$name]} | sort -n | awk 'NR == 1 { low = $1 } { high = $1 }
      END { if (NR > 1) print low "-" high }')
  done
  result[http_body_bytes]=$body_bytes
  stop_process "$nginx_pid"
  stop_process "$go_pid"
  stop_core http "$keln_host"
}
