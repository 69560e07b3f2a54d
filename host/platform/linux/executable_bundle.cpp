#include "platform/linux/executable_bundle.h"

#include <system_error>

namespace keln::host {

BundleFolders bundleOfExecutable(const std::filesystem::path& executable) {
  const auto contents = executable.parent_path().parent_path();
  return {contents.parent_path(), contents / "Resources"};
}

std::optional<BundleFolders> runningBundle() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return bundleOfExecutable(executable);
}

}  // namespace keln::host
