# shellcheck shell=bash
# bench/run's tunnel section: bench/tunnel_figures' connect and footprint figures (it builds what it runs and
# makes its own namespaces; root only). Sourced; its lines go into the table as they are.

section_tunnel() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "needs root (network namespaces); skipped" >"$work/tunnel.out"
    return 0
  fi
  local connects=${KELN_BENCH_CONNECTS:-}
  [[ -n $connects ]] || { ((quick)) && connects=5 || connects=20; }
  local idle=${KELN_BENCH_TUNNEL_IDLE_SECONDS:-}
  [[ -n $idle ]] || { ((quick)) && idle=5 || idle=60; }
  echo "Tunnel: $connects connects from the page and from the helper's socket; the helper idle ${idle} s" \
    "with no tunnel and ${idle} s connected" >&2
  KELN_BENCH_CONNECTS=$connects KELN_BENCH_TUNNEL_IDLE_SECONDS=$idle bench/tunnel_figures connect helper footprint \
    >"$work/tunnel.out" ||
    fail "bench/tunnel_figures failed"
}

report_tunnel() {
  echo
  echo "keln-tunneld, connect until traffic passes (bench/tunnel_figures)"
  sed 's/^/  /' "$work/tunnel.out"
}
