#include "host/native_error.h"

namespace keln::host {
namespace {

constexpr std::string_view genericText = "macOS could not complete the VPN operation. Please try again.";

}  // namespace

std::string_view errorText(NativeError error) {
  switch (error) {
    case NativeError::keychain: return "Could not access macOS Keychain. Unlock your login keychain and try again.";
    case NativeError::invalidRequest: return genericText;
    case NativeError::unavailable: return "Move Keln to Applications and launch it there before connecting.";
    case NativeError::approval:
      return "Allow Keln in System Settings \u2192 General \u2192 Login Items & Extensions \u2192 Network "
             "Extensions, then connect again.";
    case NativeError::reboot: return "Restart your Mac to finish installing the Keln Network Extension.";
    case NativeError::tunnel: return genericText;
    case NativeError::startup: return "Allow Keln in System Settings \u2192 General \u2192 Login Items & Extensions.";
  }
  return genericText;
}

std::string_view errorText(const HostError& error) {
  if (const auto* native = std::get_if<NativeError>(&error)) return errorText(*native);
  return genericText;
}

}  // namespace keln::host
