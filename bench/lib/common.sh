# shellcheck shell=bash
# Shared by bench/run's sections: results, clean-up, processes and their /proc figures.
# Sourced; expects $work (a private temporary folder) and $build (the build folder).

declare -A result=()    # figures for the final table, by name
started_pids=()         # every process we started and have not ended yet, ended on exit

say() { printf '  %s\n' "$*" >&2; }
fail() {
  printf 'bench/run: %s\n' "$*" >&2
  exit 1
}

# Ends what we started, each by its own pid, then removes the work folder.
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

forget_pid() {
  local keep=() pid
  for pid in "${started_pids[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
  started_pids=("${keep[@]}")
}

# Ends a process we started, by its pid.
stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget_pid "$1"
}

source scripts/lib/dev.sh  # await_line, dev_setting
source bench/lib/process_figures.sh  # now_ns, cpu_ticks, footprint, wakeups

# A field of /proc/PID/status (VmRSS and VmHWM in kB, Threads).
proc_status() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# Records RSS (MiB), peak RSS (MiB) and threads of PID under result[PREFIX_*].
sample_footprint() {
  local pid=$1 prefix=$2
  result[${prefix}_rss_mib]=$(awk -v kb="$(proc_status "$pid" VmRSS)" 'BEGIN { printf "%.1f", kb / 1024 }')
  result[${prefix}_peak_mib]=$(awk -v kb="$(proc_status "$pid" VmHWM)" 'BEGIN { printf "%.1f", kb / 1024 }')
  result[${prefix}_threads]=$(proc_status "$pid" Threads)
}

# Starts the core binary `core` under keln-bench-host as `name`; sets core_pid, core_url and
# host_pid. The stand-in host answers everything until stop_core.
start_core() {
  local name=$1 core=$2 out="$work/$1.host"
  "$build/bench/keln-bench-host" serve "$core" >"$out" 2>"$work/$name.host-errors" &
  host_pid=$!
  started_pids+=("$host_pid")
  await_line "$out" '^ready ' "$host_pid" 20 || fail "$name did not get ready: $(cat "$work/$name.host-errors")"
  core_pid=$(sed -n 's/^ready pid=\([0-9]*\) .*/\1/p' "$out")
  core_url=$(sed -n 's/^ready pid=[0-9]* url=//p' "$out")
}

# Stops the core the way the host does when it exits, and checks it ended cleanly.
stop_core() {
  local name=$1 pid=$2 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  forget_pid "$pid"
  grep -q '^exit status=0$' "$work/$name.host" || fail "$name did not end cleanly: $(tail -n 2 "$work/$name.host")"
  say "$name answered: $(sed -n 's/^requests //p' "$work/$name.host")"
  ((status == 0)) || fail "keln-bench-host for $name ended with $status"
}

# One GET; prints the HTTP status. The body goes to `body_file`, the header block to `head_file`.
fetch() {
  curl -sS --max-time 10 -o "$2" -D "${3:-/dev/null}" -w '%{http_code}' "$1"
}
