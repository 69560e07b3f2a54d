#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keln::host {

// One request of the core, as the dispatcher takes it.
struct CoreRequest {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::object();  // always an object
};

// One line of the core's output as a request. None, so that the line gets no answer at all,
// when it is not a JSON object, its "id" is not a number that is exactly an unsigned 64-bit
// integer, or its "method" is not a string. "params" that is missing or not an object reads
// as an empty object.
std::optional<CoreRequest> parseRequestLine(std::string_view line);

// Cuts the core's output into lines, out of one buffer that holds what was read and not yet
// split. Bounded: a core that writes without line feeds cannot make the host hold more than
// maxBufferBytes.
class RequestReader {
 public:
  static constexpr std::size_t maxBufferBytes = 2'097'152;

  // Appends what one read brought and hands over the request of each complete line, in order.
  // False when the buffer now holds more than maxBufferBytes: nothing of it is processed, and
  // reading must end.
  bool append(std::string_view bytes, const std::function<void(CoreRequest)>& deliver);

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t scanned_ = 0;  // the first bytes of buffer_, known to hold no line feed
};

}  // namespace keln::host
