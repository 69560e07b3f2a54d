#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace keln::bridge {

// Reads LF-separated lines from a file descriptor with a bounded buffer. The buffer starts
// small and doubles up to `maxBytes`; a line that does not fit together with its LF ends the
// reading, as do end of input, a read error and `stop()`.
class LineReader {
 public:
  static constexpr std::size_t initialBytes = 4096;
  static constexpr std::size_t defaultMaxBytes = 2 * 1024 * 1024;

  explicit LineReader(int fd, std::size_t maxBytes = defaultMaxBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its LF (and without a CR just before it); a last line without LF
  // is still returned. Nothing once reading has ended.
  std::optional<std::string> next();

  // Makes a blocked or later `next()` return nothing. Safe from any thread.
  void stop();

 private:
  bool fill();  // reads more input; false when reading has ended
  int fd_;
  std::size_t maxBytes_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
  int wake_[2] = {-1, -1};  // written by stop() to interrupt a blocked read
};

}  // namespace keln::bridge
