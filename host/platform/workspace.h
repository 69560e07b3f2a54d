#pragma once

#include <string>

namespace keln::host {

// The system's handling of URLs.
class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens `url` with the user's default application for it; false when the system refuses.
  virtual bool openURL(const std::string& url) = 0;
};

}  // namespace keln::host
