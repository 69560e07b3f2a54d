#pragma once

#include <string>

#include "keln/version.h"

namespace keln {

// What this build of the desktop client is, as the service and the page see it.
struct Desktop {
  std::string Platform;
  std::string DeviceName;
  std::string UserAgent;  // the version is appended
  std::string Version;
  std::string DownloadDir;
  std::string Extension;
};

// The values the service knows this client by; the same on every edition of the desktop.
inline Desktop serviceDesktop() {
  return {"macos_wireguard", "Keln macOS", "Keln-macOS/", std::string(build::version), "macos", ".dmg"};
}

}  // namespace keln
