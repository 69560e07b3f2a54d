#pragma once

#include <string_view>

#include "keln/version.h"

namespace keln::host {

// Which system a run of Keln speaks of to the person using it. The simulated system stands for
// the Mac and keeps the Mac's texts; the Linux desktop says them in Linux's terms. Nothing sent
// to the core or the service depends on it.
enum class Edition { Mac, Linux };

// The version the About panel names: the Mac's own, or this build's, which the page, the update
// check and the package name too.
constexpr std::string_view aboutVersion(Edition edition) { return edition == Edition::Mac ? "0.1.0" : build::version; }

}  // namespace keln::host
