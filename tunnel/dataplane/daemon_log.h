#pragma once

// How keln-tunneld's parts tell of failures: lines on its standard error, which the service
// manager keeps, and errors of system calls.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "core/base/error.h"

namespace keln::tunnel {

inline void log(const std::string& text) { std::cerr << "keln-tunneld: " << text << std::endl; }

// The failure of the system call just made: `what` and errno's text.
inline std::unexpected<Error> systemError(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

}  // namespace keln::tunnel
