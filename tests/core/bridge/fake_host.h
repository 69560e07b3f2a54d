#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/bridge/bridge.h"
#include "core/bridge/line_reader.h"
#include "tests/support/eventually.h"

namespace keln::testing {

// The host's end of a bridge over two pipes: reads the core's request lines and writes
// whatever answer lines a test chooses.
class FakeHost {
 public:
  explicit FakeHost(std::chrono::milliseconds timeout = keln::testing::patience,
                    std::size_t maxLineBytes = bridge::LineReader::defaultMaxBytes);
  ~FakeHost();

  bridge::Bridge& bridge() { return *bridge_; }

  // The next request line the core wrote, as text.
  std::optional<std::string> nextLine();
  // The next request, decoded.
  nlohmann::json nextRequest();
  void write(std::string_view bytes);
  void answer(std::string_view line);  // a LF is appended
  void answer(std::uint64_t id, const nlohmann::json& result = nullptr,
              std::optional<std::string> error = std::nullopt);
  // Closes the host's writing end: the core sees the end of input.
  void hangUp();
  // Closes the pipe the core writes to, so its next write fails.
  void stopReading();

 private:
  int toCore_[2] = {-1, -1};
  int fromCore_[2] = {-1, -1};
  std::unique_ptr<bridge::Bridge> bridge_;
  std::unique_ptr<bridge::LineReader> requests_;
};

}  // namespace keln::testing
