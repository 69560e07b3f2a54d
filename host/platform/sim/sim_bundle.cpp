#include "platform/sim/sim_bundle.h"

#include <system_error>

namespace keln::host {

std::optional<std::filesystem::path> SimBundle::resource(std::string_view name) const {
  // A plain file name only: nothing outside the resources folder is a resource.
  if (resources_.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  auto file = resources_ / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace keln::host
