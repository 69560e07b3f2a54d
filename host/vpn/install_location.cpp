/*
 * Decides by comparing path text alone; the disk is not consulted and links are not resolved.
 */
#include "host/vpn/install_location.h"

#include <string>

namespace keln::host {
namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool runsFromApplications(const std::filesystem::path& bundleLocation,
                          const std::filesystem::path& applicationsFolder) {
  const auto bundle = withoutTrailingSlashes(bundleLocation.string());
  const auto lastSlash = bundle.rfind('/');
  if (lastSlash == std::string::npos) return false;
  // "/Applications/Keln.app/" leaves "/Applications" and passes, while
  // "/Applications/Tools/Keln.app" leaves "/Applications/Tools" and fails.
  return withoutTrailingSlashes(bundle.substr(0, lastSlash)) == withoutTrailingSlashes(applicationsFolder.string());
}

}  // namespace keln::host
