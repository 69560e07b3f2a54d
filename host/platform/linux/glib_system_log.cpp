#include "host/platform/linux/glib_system_log.h"

#include <glib.h>

namespace keln::host {

void GlibSystemLog::write(const LogRecord& record) {
  // Errors go as warnings: GLib's "error" level aborts the process.
  const auto level = record.level == LogLevel::Error ? G_LOG_LEVEL_WARNING : G_LOG_LEVEL_INFO;
  const GLogField fields[] = {
      {"GLIB_DOMAIN", "Keln", -1},
      {"MESSAGE", record.message.c_str(), -1},
      {"KELN_SUBSYSTEM", record.subsystem.c_str(), -1},
      {"KELN_CATEGORY", record.category.c_str(), -1},
  };
  g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace keln::host
