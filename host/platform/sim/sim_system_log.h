#pragma once

#include <functional>
#include <vector>

#include "host/platform/system_log.h"

namespace keln::host {

// Keeps every record written, and hands each to `sink` when one is set.
class SimSystemLog final : public SystemLog {
 public:
  void write(const LogRecord& record) override {
    records_.push_back(record);
    if (sink) sink(record);
  }

  const std::vector<LogRecord>& records() const { return records_; }

  std::function<void(const LogRecord&)> sink;

 private:
  std::vector<LogRecord> records_;
};

}  // namespace keln::host
