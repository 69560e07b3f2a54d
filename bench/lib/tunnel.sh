# shellcheck shell=bash
# bench/run's tunnel section: bench/tunnel_figures' connect figures (it builds what it runs and
# makes its own namespaces; root only). Sourced; its lines go into the table as they are.

section_tunnel() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (network namespaces); skipped" >"$work/tunnel.out"
    return 0
  fi
  local connects=${KELN_BENCH_CONNECTS:-}
  [[ -n $connects ]] || { ((quick)) && connects=5 || connects=20; }
  echo "Tunnel: $connects connects from the page and from the helper's socket" >&2
  KELN_BENCH_CONNECTS=$connects bench/tunnel_figures connect helper >"$work/tunnel.out" ||
    fail "bench/tunnel_figures failed"
}

report_tunnel() {
  echo
  echo "keln-tunneld, connect until traffic passes (bench/tunnel_figures)"
  sed 's/^/  /' "$work/tunnel.out"
}
