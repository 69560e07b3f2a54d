#pragma once

#include <expected>
#include <string>
#include <utility>

namespace keln {

// Why an operation failed, for callers that must tell failures apart without reading text.
enum class ErrorKind {
  Failed,            // any failure described only by its text
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
};

// An operation's failure: one human-readable text, plus what callers test instead of the text.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;

  Error() = default;
  explicit Error(std::string message, ErrorKind errorKind = ErrorKind::Failed)
      : text(std::move(message)), kind(errorKind) {}
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace keln
