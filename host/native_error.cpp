#include "host/native_error.h"

#include "core/bridge/host_texts.h"

namespace keln::host {

std::string_view errorText(NativeError error) {
  switch (error) {
    case NativeError::Keychain: return bridge::hostText::keychain;
    case NativeError::InvalidRequest: return bridge::hostText::failed;
    case NativeError::Unavailable: return bridge::hostText::unavailable;
    case NativeError::Approval: return bridge::hostText::approval;
    case NativeError::Reboot: return bridge::hostText::reboot;
    case NativeError::Tunnel: return bridge::hostText::failed;
    case NativeError::Startup: return bridge::hostText::startup;
  }
  return bridge::hostText::failed;
}

std::string_view errorText(const HostError& error) {
  if (const auto* native = std::get_if<NativeError>(&error)) return errorText(*native);
  return bridge::hostText::failed;
}

}  // namespace keln::host
