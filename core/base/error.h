#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace keln {

// Why an operation failed, for callers that must tell failures apart without reading text.
enum class ErrorKind {
  Failed,            // any failure described only by its text
  Canceled,          // the operation's context was cancelled
  DeadlineExceeded,  // the operation's context ran out of time
  Busy,              // another action holds the application
  TunnelRunning,     // a connect found a tunnel already running
  NotPermitted,      // the system denied the caller access (a socket or file it may not use)
  Absent,            // nothing there to answer: no such file, or nobody listening
};

// An HTTP answer other than success, from the backend or the identity service.
struct APIError {
  int Status = 0;
  std::string Code;     // found in the answer's body; may be empty
  std::string Message;  // the user-facing text, which is also the error's text
};

// An operation's failure: one human-readable text, plus what callers test instead of the text.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
  std::optional<keln::APIError> api;  // set for answers other than success

  Error() = default;
  explicit Error(std::string message, ErrorKind errorKind = ErrorKind::Failed)
      : text(std::move(message)), kind(errorKind) {}
  explicit Error(keln::APIError answer) : text(answer.Message), api(std::move(answer)) {}
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Failed) {
  return std::unexpected(Error(std::move(text), kind));
}

// The error of a failed result, passed on unchanged: `if (!loaded) return errorOf(loaded);`.
template <class T, class E>
std::unexpected<E> errorOf(const std::expected<T, E>& failed) {
  return std::unexpected(failed.error());
}

}  // namespace keln
