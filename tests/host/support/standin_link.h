#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "tests/support/eventually.h"

namespace keln::testing {

// The test's end of the stand-in core (standin_core.cpp): listens on a Unix socket in a folder
// of its own, takes the stand-in's connection and plays the core through it.
class StandinLink {
 public:
  StandinLink();
  ~StandinLink();
  StandinLink(const StandinLink&) = delete;
  StandinLink& operator=(const StandinLink&) = delete;

  // For KELN_STANDIN_SOCKET.
  std::string socketPath() const { return (folder_ / "core.sock").string(); }
  const std::filesystem::path& folder() const { return folder_; }

  // Waits for a stand-in to connect (the last one is let go); what it reported about its start.
  keln::Result<nlohmann::json> accept(std::chrono::milliseconds timeout = patience);
  // The core writes these bytes on its output.
  bool send(std::string_view bytes);
  // The next line the host wrote on the core's input, without its line feed; nothing when the
  // input ended or nothing came in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = patience);
  // Waits until the core's input has ended (the host closed it, or the stand-in is gone).
  bool waitInputEnd(std::chrono::milliseconds timeout = patience);
  // Ends the stand-in.
  void hangUp();

 private:
  // Reads more from the stand-in; false on its end or the timeout.
  bool receive(std::chrono::milliseconds timeout);

  std::filesystem::path folder_;
  int listener_ = -1;
  int connection_ = -1;
  std::string received_;
  bool ended_ = false;
};

}  // namespace keln::testing
