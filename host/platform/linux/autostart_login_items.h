#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/platform/login_item_service.h"

namespace keln::host {

// Keln as a login item: an XDG autostart entry that starts the program at `executable` when the
// user logs in. It never awaits approval.
class AutostartLoginItems final : public LoginItemService {
 public:
  static constexpr const char* entryName = "net.keln.desktop.desktop";

  // The entry goes to `autostartFolder` (see userAutostartFolder).
  AutostartLoginItems(std::filesystem::path autostartFolder, std::filesystem::path executable);

  SystemStatus registerItem() override;
  void unregisterItem(CompletionHandler<SystemStatus> done) override;
  LoginItemStatus status() const override;

  std::filesystem::path entryPath() const { return folder_ / entryName; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when it is not set to an absolute path;
// none when neither can be found.
std::optional<std::filesystem::path> userAutostartFolder();

// The text of the entry for `executable`.
std::string autostartEntry(const std::filesystem::path& executable);

}  // namespace keln::host
