#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace keln {

// Where the tunnel stands as the page shows it: the state's "status".
enum class TunnelState { Disconnected, Connecting, Connected, Reconnecting, Error };

inline constexpr std::array allTunnelStates{TunnelState::Disconnected, TunnelState::Connecting, TunnelState::Connected,
                                            TunnelState::Reconnecting, TunnelState::Error};

// The page's word for each state; these are the only places they are written.
constexpr std::string_view tunnelStateName(TunnelState state) {
  switch (state) {
    case TunnelState::Disconnected: return "disconnected";
    case TunnelState::Connecting: return "connecting";
    case TunnelState::Connected: return "connected";
    case TunnelState::Reconnecting: return "reconnecting";
    case TunnelState::Error: return "error";
  }
  return "disconnected";
}

// The state of that exact word; none for any other text.
constexpr std::optional<TunnelState> tunnelStateNamed(std::string_view name) {
  for (const auto state : allTunnelStates) {
    if (tunnelStateName(state) == name) return state;
  }
  return std::nullopt;
}

// Every state has a word of its own.
static_assert([] {
  for (const auto state : allTunnelStates) {
    if (tunnelStateNamed(tunnelStateName(state)) != state) return false;
  }
  return true;
}());

}  // namespace keln
