/*
 * Finds a resource by handing its name and the real folder to resourceIn().
 */
#include "host/platform/sim/sim_bundle.h"

#include "host/platform/linux/executable_bundle.h"

namespace keln::host {

std::optional<std::filesystem::path> SimBundle::resource(std::string_view name) const {
  return resourceIn(resources_, name);
}

}  // namespace keln::host
