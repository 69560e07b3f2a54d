# shellcheck shell=bash
# Memory and wake-ups of a set of running processes, read from /proc. Sourced by bench/lib/common.sh
# and bench/tunnel_figures; the caller defines `measured_processes` (one "PID NAME" line for each
# process measured), `record NAME VALUE` (where a figure goes) and `say` (a line of progress).

now_ns() { date +%s%N; }

# User plus system CPU time of every thread of PID, in clock ticks.
cpu_ticks() {
  local stat fields
  stat=$(<"/proc/$1/stat")
  stat=${stat##*) }  # the command name may hold spaces; the fields after it do not
  read -r -a fields <<<"$stat"
  echo $((fields[11] + fields[12]))  # utime and stime, fields 14 and 15 of the file
}

# The name a process's figures go under.
short_name() {
  case $1 in
    Keln) echo keln ;;
    WebKitWebProces*) echo web ;;
    WebKitNetworkPr*) echo network ;;
    keln-core*) echo core ;;
    keln-tunneld) echo tunneld ;;
    wireguard-go) echo wireguard ;;
    *) echo other ;;
  esac
}

kib_of() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/smaps_rollup"; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }  # KIB

# RSS, PSS and private dirty memory of every process, in MiB, under result names STAGE_NAME_rss /
# _pss / _private and the sums. PSS shares a library's pages among every process of the machine
# that maps it, so it also moves with what else runs (another WebKit program starting or ending);
# the pages a process wrote and shares with none are its own.
footprint() {  # STAGE
  local pid name short rss=0 pss=0 private=0 r p u
  while read -r pid name; do
    short=$(short_name "$name")
    r=$(kib_of "$pid" Rss)
    p=$(kib_of "$pid" Pss)
    u=$(kib_of "$pid" Private_Dirty)
    record "${1}_${short}_rss" "$(mib "$r")"
    record "${1}_${short}_pss" "$(mib "$p")"
    record "${1}_${short}_private" "$(mib "$u")"
    rss=$((rss + r)) pss=$((pss + p)) private=$((private + u))
  done < <(measured_processes)
  record "${1}_sum_rss" "$(mib "$rss")"
  record "${1}_sum_pss" "$(mib "$pss")"
  record "${1}_sum_private" "$(mib "$private")"
  say "$1: PSS $(mib "$pss") MiB in all, $(mib "$private") MiB private"
}

per_second() { awk -v n="$1" -v ns="$2" 'BEGIN { printf "%.2f", n / (ns / 1e9) }'; }  # COUNT NANOSECONDS

# Context switches, voluntary and involuntary, of every live thread of the processes: one
# "PID/TID COUNT" line a thread.
thread_switches() {  # PID...
  local pid files=()
  for pid in "$@"; do files+=(/proc/"$pid"/task/*/status); done
  awk '$1 == "voluntary_ctxt_switches:" || $1 == "nonvoluntary_ctxt_switches:" { n[FILENAME] += $2 }
    END { for (f in n) { split(f, part, "/"); print part[3] "/" part[5], n[f] } }' "${files[@]}" 2>/dev/null
}

# Context switches per second and CPU of every process over SECONDS, under STAGE_NAME_wakeups,
# STAGE_NAME_cpu_ms and the sums. The kernel keeps a thread's switches only while it lives, and
# WebKit ends idle threads, so every thread is read each second and what each one gained is
# added up: a thread that ends loses at most its last second.
wakeups() {  # STAGE SECONDS
  local stage=$1 seconds=$2 pid name key count start end tick
  local -A names=() ticks0=() last=() gained=()
  while read -r pid name; do
    names[$pid]=$(short_name "$name")
    ticks0[$pid]=$(cpu_ticks "$pid")
    gained[$pid]=0
  done < <(measured_processes)
  while read -r key count; do last[$key]=$count; done < <(thread_switches "${!names[@]}")
  start=$(now_ns)
  for ((tick = 1; tick <= seconds; tick++)); do
    sleep 1
    while read -r key count; do
      gained[${key%/*}]=$((gained[${key%/*}] + count - ${last[$key]:-0}))
      last[$key]=$count
    done < <(thread_switches "${!names[@]}")
  done
  end=$(now_ns)
  local total=0 total_ticks=0 ticks elapsed=$((end - start))
  for pid in "${!names[@]}"; do
    ticks=$(($(cpu_ticks "$pid") - ticks0[$pid]))
    total=$((total + gained[$pid]))
    total_ticks=$((total_ticks + ticks))
    record "${stage}_${names[$pid]}_wakeups" "$(per_second "${gained[$pid]}" "$elapsed")"
    record "${stage}_${names[$pid]}_cpu_ms" $((ticks * 1000 / $(getconf CLK_TCK)))
  done
  record "${stage}_sum_wakeups" "$(per_second "$total" "$elapsed")"
  record "${stage}_sum_cpu_ms" $((total_ticks * 1000 / $(getconf CLK_TCK)))
  say "$stage: $(per_second "$total" "$elapsed") wake-ups/s, $((total_ticks * 1000 / $(getconf CLK_TCK))) ms of CPU in $seconds s"
}

