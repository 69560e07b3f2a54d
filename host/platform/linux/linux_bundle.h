#pragma once

#include "host/platform/bundle.h"
#include "host/platform/linux/executable_bundle.h"

namespace keln::host {

// The folder the Debian package installs Keln.app into: the Linux counterpart of /Applications.
inline constexpr std::string_view linuxApplicationsFolder = "/usr/lib/keln";

// The bundle this program runs from, and the folder it must be in for the VPN to be used.
class LinuxBundle final : public Bundle {
 public:
  explicit LinuxBundle(BundleFolders folders, std::filesystem::path applications = linuxApplicationsFolder)
      : folders_(std::move(folders)), applications_(std::move(applications)) {}

  std::filesystem::path bundleLocation() const override { return folders_.bundle; }
  std::optional<std::filesystem::path> resource(std::string_view name) const override {
    return resourceIn(folders_.resources, name);
  }
  std::filesystem::path applicationsFolder() const override { return applications_; }

 private:
  BundleFolders folders_;
  std::filesystem::path applications_;
};

}  // namespace keln::host
