#pragma once

#include <expected>
#include <string_view>
#include <utility>
#include <variant>

#include "host/edition.h"
#include "host/platform/system_error.h"

namespace keln::host {

// The host's own failures; each has one fixed English text that the core recognises by exact
// comparison (core/bridge/host_texts.h).
enum class NativeError {
  Keychain,
  InvalidRequest,
  Unavailable,
  Approval,
  Reboot,
  Tunnel,
  Startup,
};

// Why a host operation failed: one of its own cases, or what a system facility reported.
using HostError = std::variant<NativeError, SystemError>;

template <class T>
using HostResult = std::expected<T, HostError>;
using HostStatus = std::expected<void, HostError>;

inline std::unexpected<HostError> failure(NativeError error) { return std::unexpected(HostError(error)); }
inline std::unexpected<HostError> failure(SystemError error) { return std::unexpected(HostError(std::move(error))); }
inline std::unexpected<HostError> failure(HostError error) { return std::unexpected(std::move(error)); }

// The text that goes back to the core or into an alert, in the edition's words. A system's
// failure gets the generic text: the system's own description never leaves the host.
std::string_view errorText(NativeError error, Edition edition = Edition::Mac);
std::string_view errorText(const HostError& error, Edition edition = Edition::Mac);

}  // namespace keln::host
