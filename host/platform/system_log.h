#pragma once

#include <string>

namespace keln::host {

enum class LogLevel { Info, Error };

// One record of the system's log. The message is written as it stands, unredacted.
struct LogRecord {
  std::string subsystem;
  std::string category;
  LogLevel level = LogLevel::Info;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(const LogRecord& record) = 0;
};

}  // namespace keln::host
