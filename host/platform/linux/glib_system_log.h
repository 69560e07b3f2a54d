#pragma once

#include "host/platform/system_log.h"

namespace keln::host {

// Records through GLib's structured logging, which reaches the journal; the subsystem and the
// category travel as fields of their own.
class GlibSystemLog final : public SystemLog {
 public:
  void write(const LogRecord& record) override;
};

}  // namespace keln::host
