#pragma once

#include <filesystem>

#include "host/platform/bundle.h"

namespace keln::host {

// An application bundle at a chosen location, whose resources are files of a real folder (so a
// simulated run can still start the real core).
class SimBundle final : public Bundle {
 public:
  SimBundle(std::filesystem::path location, std::filesystem::path resources)
      : location_(std::move(location)), resources_(std::move(resources)) {}

  std::filesystem::path bundleLocation() const override { return location_; }
  std::optional<std::filesystem::path> resource(std::string_view name) const override;
  std::filesystem::path applicationsFolder() const override { return "/Applications"; }

  // Moves the simulated application, as a user would.
  void moveTo(std::filesystem::path location) { location_ = std::move(location); }

 private:
  std::filesystem::path location_;
  std::filesystem::path resources_;
};

}  // namespace keln::host
