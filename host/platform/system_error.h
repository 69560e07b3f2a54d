#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace keln::host {

// A failure reported by a system facility. Its domain and code may be logged; its description
// is for the developer and never leaves the host.
struct SystemError {
  std::string domain;
  std::int64_t code = 0;
  std::string description;

  friend bool operator==(const SystemError&, const SystemError&) = default;
};

template <class T>
using SystemResult = std::expected<T, SystemError>;
using SystemStatus = std::expected<void, SystemError>;

// How a platform operation reports its outcome later: called once, on any thread.
template <class T>
using CompletionHandler = std::move_only_function<void(T)>;

}  // namespace keln::host
