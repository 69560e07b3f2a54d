#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bridge/edition.h"
#include "keln/version.h"

namespace keln::host {

// Which system a run of Keln speaks of to the person using it: the simulated system stands for
// the Mac and keeps the Mac's texts, the Linux desktop says them in Linux's terms. The run
// decides it once; the host's texts and the core's page follow from it.
using bridge::Edition;

// The version the About panel names: the Mac's own, or this build's, which the page, the update
// check and the package name too.
constexpr std::string_view aboutVersion(Edition edition) { return edition == Edition::Mac ? "0.1.0" : build::version; }

// The arguments keln-core is started with.
inline std::vector<std::string> coreArguments(Edition edition) {
  if (edition == Edition::Mac) return {std::string(bridge::nativeStdioArgument)};
  return {std::string(bridge::nativeStdioArgument), std::string(bridge::editionOption),
          std::string(bridge::linuxEditionName)};
}

}  // namespace keln::host
