#include "host/request_reader.h"

#include <cmath>

#include "core/json/reader.h"

namespace keln::host {
namespace {

// A number that is exactly an unsigned 64-bit integer: 7 and 7.0 are, -1, 1.5, "7" and
// 2^64 are not.
std::optional<std::uint64_t> exactUnsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    const auto number = value.get<double>();
    constexpr double twoToThe64 = 18446744073709551616.0;
    if (number >= 0 && number < twoToThe64 && std::trunc(number) == number) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

std::optional<CoreRequest> parseRequestLine(std::string_view line) {
  const auto document = decodeJson(line);
  if (!document || !document->is_object()) return std::nullopt;
  const auto id = document->find("id");
  if (id == document->end()) return std::nullopt;
  const auto number = exactUnsigned(*id);
  const auto method = document->find("method");
  if (!number || method == document->end() || !method->is_string()) return std::nullopt;

  CoreRequest request;
  request.id = *number;
  request.method = method->get<std::string>();
  if (const auto params = document->find("params"); params != document->end() && params->is_object()) {
    request.params = *params;
  }
  return request;
}

bool RequestReader::append(std::string_view bytes, const std::function<void(CoreRequest)>& deliver) {
  buffer_.append(bytes);
  if (buffer_.size() > maxBufferBytes) return false;

  std::size_t lineStart = 0;
  for (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos; feed = buffer_.find('\n', lineStart)) {
    if (auto request = parseRequestLine(std::string_view(buffer_).substr(lineStart, feed - lineStart))) {
      deliver(std::move(*request));
    }
    lineStart = feed + 1;
  }
  buffer_.erase(0, lineStart);
  scanned_ = buffer_.size();
  return true;
}

}  // namespace keln::host
