#pragma once

#include <cstddef>
#include <string>

#include "core/base/error.h"

namespace keln {

// `count` bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t count);

}  // namespace keln
