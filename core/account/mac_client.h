#pragma once

#include <memory>
#include <string>

#include "core/account/client.h"

namespace keln {

// The client of this build: service addresses and the extra CA bundle from the build
// settings, and the macOS description of the desktop build.
Result<std::unique_ptr<Client>> NewMacClient(Store& store, std::string deviceCandidate);

}  // namespace keln
