# shellcheck shell=bash
# What the scripts share about the development world: its ports and host names as a build wrote
# them (BUILD/generated/dev_ports.json), and the one wait for a program to say it is ready.
# Sourced.

# The value of KEY in BUILD's development settings: port, controlPort, or hosts (one a line).
dev_setting() {
  local key=$1 build=$2 file=$2/generated/dev_ports.json
  [[ -f $file ]] || {
    echo "no $file: configure that build first (cmake --preset ...)" >&2
    return 1
  }
  if [[ $key == hosts ]]; then jq -r '.hosts[]' "$file"; else jq -er ".$key" "$file"; fi
}

# Waits up to SECONDS (20 by default) for a line matching PATTERN in FILE, while PID lives.
await_line() {
  local file=$1 pattern=$2 pid=$3 seconds=${4:-20} i
  for ((i = 0; i < seconds * 20; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
