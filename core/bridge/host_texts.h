#pragma once

#include <array>
#include <string_view>

// The host's fixed English error texts. They cross the bridge as an answer's "error"; the host
// writes them from here, and the core recognises them byte for byte by these same constants to
// put them into the user's language.
namespace keln::bridge::hostText {

inline constexpr std::string_view keychain =
    "Could not access macOS Keychain. Unlock your login keychain and try again.";
inline constexpr std::string_view approval =
    "Allow Keln in System Settings \u2192 General \u2192 Login Items & Extensions \u2192 Network Extensions, then "
    "connect again.";
inline constexpr std::string_view reboot = "Restart your Mac to finish installing the Keln Network Extension.";
inline constexpr std::string_view startup =
    "Allow Keln in System Settings \u2192 General \u2192 Login Items & Extensions.";
inline constexpr std::string_view unavailable = "Move Keln to Applications and launch it there before connecting.";
// Every other failure, whatever the system reported.
inline constexpr std::string_view failed = "macOS could not complete the VPN operation. Please try again.";

inline constexpr std::array all{keychain, approval, reboot, startup, unavailable, failed};

}  // namespace keln::bridge::hostText
