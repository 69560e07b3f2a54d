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

// The same failures as the Linux edition of the host says them. Approval: keln-tunneld refused
// this user, who is not in its group. Unavailable: Keln runs from outside its installed place.
namespace keln::bridge::linuxHostText {

inline constexpr std::string_view keychain = "Could not access the keyring. Unlock your login keyring and try again.";
inline constexpr std::string_view approval =
    "Keln may not use its VPN helper yet. Join the group keln (sudo usermod --append --groups keln $USER), then log "
    "out and in again.";
inline constexpr std::string_view reboot = "Restart the computer to finish installing Keln's VPN helper.";
inline constexpr std::string_view startup = "Keln could not add itself to the programs that start when you log in.";
inline constexpr std::string_view unavailable =
    "Install Keln from its package and start it from the applications menu before connecting.";
inline constexpr std::string_view failed = "Linux could not complete the VPN operation. Please try again.";

inline constexpr std::array all{keychain, approval, reboot, startup, unavailable, failed};

}  // namespace keln::bridge::linuxHostText
