#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/bridge/protocol.h"

namespace keln::host {

// Cuts the core's output into lines, each read as a request (bridge::decodeRequest), out of one
// buffer that holds what was read and not yet split. Bounded: a core that writes without line
// feeds cannot make the host hold more than maxBufferBytes.
class RequestReader {
 public:
  static constexpr std::size_t maxBufferBytes = 2'097'152;

  // Appends what one read brought and hands over the request of each complete line, in order;
  // a line that is no request is dropped. False when the buffer now holds more than
  // maxBufferBytes: nothing of it is processed, and reading must end.
  bool append(std::string_view bytes, const std::function<void(bridge::Request)>& deliver);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // the first bytes of buffer_, known to hold no line feed
};

}  // namespace keln::host
