/*
 * Finds the bundle around the running executable and looks up files among its resources. The
 * folders are worked out from the path alone, so only the resource lookup tells whether a file
 * exists.
 */
#include "host/platform/linux/executable_bundle.h"

#include <system_error>

namespace keln::host {

BundleFolders bundleOfExecutable(const std::filesystem::path& executable) {
  // /opt/Keln.app/Contents/MacOS/Keln gives /opt/Keln.app/Contents here, and its parent is the
  // bundle.
  const auto contents = executable.parent_path().parent_path();
  return {contents.parent_path(), contents / "Resources"};
}

std::optional<BundleFolders> runningBundle() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return bundleOfExecutable(executable);
}

std::optional<std::filesystem::path> resourceIn(const std::filesystem::path& resources, std::string_view name) {
  // An empty folder would make the lookup relative to the working directory, and an absolute name
  // would replace the folder when joined.
  if (resources.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  auto file = resources / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace keln::host
