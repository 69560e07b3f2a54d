#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/interfaces/tunnel_status.h"

namespace keln {

// The native operations the application needs from the host.
class Platform {
 public:
  virtual ~Platform() = default;

  // The record is meaningless when there is an error.
  virtual Result<TunnelStatus> Status() = 0;
  virtual keln::Status Connect(std::string_view config, std::string_view location, bool killSwitch,
                               bool autoReconnect) = 0;
  virtual keln::Status Disconnect() = 0;
  virtual keln::Status Install() = 0;
  virtual keln::Status Startup(bool enabled) = 0;
  virtual keln::Status Open(std::string_view url) = 0;
  // Waits for the host's answer and ignores it.
  virtual void Hide() = 0;
  // Returns at once; the host is asked to quit shortly after.
  virtual void Quit() = 0;
};

// Optional capabilities, looked for on a Platform at run time.
class SystemLanguagesSource {
 public:
  virtual ~SystemLanguagesSource() = default;
  virtual std::vector<std::string> SystemLanguages() const = 0;
};

class RecoverySwitch {
 public:
  virtual ~RecoverySwitch() = default;
  virtual keln::Status Recovery(bool enabled) = 0;
};

class LanguageSwitch {
 public:
  virtual ~LanguageSwitch() = default;
  virtual keln::Status SetLanguage(std::string_view language) = 0;
};

}  // namespace keln
