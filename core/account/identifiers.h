#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln {

// A fresh device identifier candidate: "windows-" and 32 lower-case hex digits of random bytes.
// The prefix is shared with the same client on another platform; start-up swaps it.
Result<std::string> DeviceID();

// The candidate as this client sends it to the service: a leading "windows-" becomes "macos-",
// the prefix the service knows this client by on every edition.
std::string serviceDeviceId(std::string_view candidate);

// A random (version 4) UUID in its 36-character form; empty when the random source fails.
std::string correlationID();

}  // namespace keln
