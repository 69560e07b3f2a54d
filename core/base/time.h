#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln {

// A moment with the zone offset it was taken in, able to hold the zero time (year 1) that
// our records use for "none".
struct Time {
  static constexpr std::int64_t zeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unixSeconds = zeroUnixSeconds;
  std::int32_t nanoseconds = 0;    // 0 to 999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC; 0 is written as Z

  // The current moment with the machine's local offset.
  static Time now();
  static Time fromSystem(std::chrono::system_clock::time_point moment, std::int32_t offsetSeconds = 0);

  bool isZero() const { return unixSeconds == zeroUnixSeconds && nanoseconds == 0; }
  // Saturates outside the system clock's range (about 1678 to 2262 on this platform).
  std::chrono::system_clock::time_point toSystem() const;

  // Same moment, whatever the offsets.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unixSeconds == b.unixSeconds && a.nanoseconds == b.nanoseconds;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

// How long from `earlier` to `later` (negative when it is the other way round), saturated to
// the range of nanoseconds (about 292 years either way).
std::chrono::nanoseconds elapsedBetween(const Time& earlier, const Time& later);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and Z or the offset.
std::string formatRfc3339(const Time& time);

// Strict RFC 3339: upper-case T and Z, real calendar dates; fraction digits past the ninth are
// dropped.
Result<Time> parseRfc3339(std::string_view text);

}  // namespace keln
