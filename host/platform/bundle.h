#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace keln::host {

// The running application bundle.
class Bundle {
 public:
  virtual ~Bundle() = default;

  // The bundle folder itself, such as /Applications/Keln.app.
  virtual std::filesystem::path bundleLocation() const = 0;
  // The file of that exact name among the bundle's resources, when it is there.
  virtual std::optional<std::filesystem::path> resource(std::string_view name) const = 0;
  // The folder an application must sit directly inside for the system to run its extension,
  // such as /Applications.
  virtual std::filesystem::path applicationsFolder() const = 0;
};

}  // namespace keln::host
