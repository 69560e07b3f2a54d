#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/core_process.h"
#include "host/request_reader.h"

namespace keln::host {

// What the host did to the core, kept after the process object has gone.
struct FakeCoreRecord {
  std::vector<std::string> written;  // each write, whole
  bool inputClosed = false;
  int terminations = 0;
  bool gone = false;  // the core has ended: writes fail
};

class FakeCore final : public CoreProcess {
 public:
  explicit FakeCore(std::shared_ptr<FakeCoreRecord> record) : record_(std::move(record)) {}

  bool write(std::string_view bytes) override {
    if (record_->inputClosed || record_->gone) return false;
    record_->written.emplace_back(bytes);
    return true;
  }
  void closeInput() override { record_->inputClosed = true; }
  void terminate() override { ++record_->terminations; }

 private:
  std::shared_ptr<FakeCoreRecord> record_;
};

// Starts fake cores: the test writes the core's output through `output()` and reads what the
// host wrote back from the record. Requests pass the real reader, so its rules apply.
class FakeCoreLauncher final : public CoreLauncher {
 public:
  SystemResult<std::unique_ptr<CoreProcess>> launch(const std::filesystem::path& executable,
                                                    CoreEvents events) override {
    launched.push_back(executable);
    if (failure) return std::unexpected(*failure);
    events_ = std::move(events);
    return std::make_unique<FakeCore>(record);
  }

  // The core writes `bytes` on its output, as one read of the host would take them.
  void output(std::string_view bytes) {
    if (!reader_.append(bytes, events_.request)) events_.request = nullptr;
  }
  // The core ends by itself.
  void exit() {
    record->gone = true;
    if (events_.exited) events_.exited();
  }

  std::optional<SystemError> failure;
  std::vector<std::filesystem::path> launched;
  std::shared_ptr<FakeCoreRecord> record = std::make_shared<FakeCoreRecord>();

 private:
  CoreEvents events_;
  RequestReader reader_;
};

}  // namespace keln::host
