/*
 * Splits a byte stream into lines and decodes each one, keeping an unfinished last line for the
 * next call.
 */
#include "host/request_reader.h"

namespace keln::host {

bool RequestReader::append(std::string_view bytes, const std::function<void(bridge::Request)>& deliver) {
  buffer_.append(bytes);
  if (buffer_.size() > maxBufferBytes) return false;

  std::size_t lineStart = 0;
  for (auto feed = buffer_.find('\n', scanned_); feed != std::string::npos; feed = buffer_.find('\n', lineStart)) {
    if (auto request = bridge::decodeRequest(std::string_view(buffer_).substr(lineStart, feed - lineStart))) {
      deliver(std::move(*request));
    }
    lineStart = feed + 1;
  }
  buffer_.erase(0, lineStart);
  // After "ab\ncd", "cd" stays and scanned_ is 2, so the next search skips it.
  scanned_ = buffer_.size();
  return true;
}

}  // namespace keln::host
