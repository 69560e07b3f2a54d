/*
 * Converts moments between the system clock, a count of seconds with nanoseconds, and RFC 3339
 * text. The seconds are always UTC and the offset is kept beside them: formatting adds it to get
 * the local reading, parsing subtracts it again. Divisions round down, so that moments before 1970
 * keep a remainder that is not negative. Where the target range is narrower, results saturate
 * instead of overflowing.
 */
#include "core/base/time.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace keln {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Rounds toward negative infinity, where the language's division rounds toward zero. For -1 /
// 86400 the quotient is 0 and the signs differ with a remainder, so the result is -1: the second
// before 1970 belongs to day -1, as its second 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void appendDigits(std::string& out, std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  // Only shorter values are padded, 7 at width 2 to 07; the test also keeps the unsigned
  // subtraction from wrapping. Longer values are written whole.
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Reads exactly `count` ASCII digits at `pos`.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  // Callers ask for at most nine digits, so the value stays below 1,000,000,000 and fits an int.
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  const auto moment = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  // The offset is the one in force at this moment, daylight saving included, so it is looked up
  // again on each call.
  localtime_r(&seconds, &local);
  return fromSystem(moment, static_cast<std::int32_t>(local.tm_gmtoff));
}

Time Time::fromSystem(std::chrono::system_clock::time_point moment, std::int32_t offsetSeconds) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  Time time;
  time.unixSeconds = floorDiv(total, 1'000'000'000);
  // Rounding down keeps this at 0 to 999,999,999 before 1970 too: a total of -1 gives second -1
  // and nanosecond 999,999,999.
  time.nanoseconds = static_cast<std::int32_t>(total - time.unixSeconds * 1'000'000'000);
  time.offsetSeconds = offsetSeconds;
  return time;
}

std::chrono::system_clock::time_point Time::toSystem() const {
  using SystemClock = std::chrono::system_clock;
  using std::chrono::seconds;
  // The system clock's ticks cover only a few centuries around 1970; moments outside saturate.
  constexpr auto first = std::chrono::ceil<seconds>(SystemClock::time_point::min().time_since_epoch()).count() + 1;
  // The second taken off leaves room for the fraction added below: last plus 999,999,999 ns still
  // lies under the clock's maximum.
  constexpr auto last = std::chrono::floor<seconds>(SystemClock::time_point::max().time_since_epoch()).count() - 1;
  if (unixSeconds < first) return SystemClock::time_point::min();
  if (unixSeconds > last) return SystemClock::time_point::max();
  const auto sinceEpoch = seconds(unixSeconds) + std::chrono::nanoseconds(nanoseconds);
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(sinceEpoch));
}

std::chrono::nanoseconds elapsedBetween(const Time& earlier, const Time& later) {
  using std::chrono::nanoseconds;
  // The limit is 9,223,372,035 seconds, one less than fit, so the nanosecond difference of up to
  // 999,999,999 either way cannot overflow the sum.
  constexpr std::int64_t limitSeconds = std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000 - 1;
  const std::int64_t seconds = later.unixSeconds - earlier.unixSeconds;  // years 0 to 9999: no overflow
  if (seconds > limitSeconds) return nanoseconds::max();
  if (seconds < -limitSeconds) return nanoseconds::min();
  // The nanosecond difference may be negative and then borrows from the seconds: from 1.9 s to 3.1
  // s is 2 s less 800 ms, so 1.2 s.
  return nanoseconds(seconds * 1'000'000'000 + (later.nanoseconds - earlier.nanoseconds));
}

std::string formatRfc3339(const Time& time) {
  // Shifting by the offset lets plain UTC calendar arithmetic give the local date. Second 0 at
  // offset -3600 becomes -3600, which is day -1 and second 82800, written as
  // 1969-12-31T23:00:00-01:00.
  const std::int64_t local = time.unixSeconds + time.offsetSeconds;
  const std::int64_t dayNumber = floorDiv(local, 86400);
  const std::int64_t secondOfDay = local - dayNumber * 86400;
  const year_month_day date{sys_days{days{dayNumber}}};

  std::string out;
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  if (time.nanoseconds != 0) {
    std::string fraction;
    // Padding to nine digits comes before the trimming, because the leading zeros carry the value:
    // 5,000,000 ns becomes 005000000 and then 005. As the value is not zero, at least one digit
    // remains.
    appendDigits(fraction, time.nanoseconds, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  if (time.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const int minutes = std::abs(time.offsetSeconds) / 60;
    out += time.offsetSeconds < 0 ? '-' : '+';
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
  }
  return out;
}

Result<Time> parseRfc3339(std::string_view text) {
  auto bad = [&] { return fail("parsing time \"" + std::string(text) + "\": not an RFC 3339 date-time"); };
  int year, month, day, hour, minute, second;
  // The length is tested before single characters are indexed. The shortest valid text, with Z
  // right after the seconds, has 20 characters, which also makes position 19 readable below.
  if (!readDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return bad();
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // The date check refuses days such as 2023-02-29. A leap second, written as 60, is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  std::size_t pos = 19;
  std::int32_t nanoseconds = 0;
  if (text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // Digits past the ninth are below a nanosecond: dropped, as the format's other readers do.
    const std::size_t count = std::min<std::size_t>(pos - start, 9);
    if (count == 0) return bad();
    int digits = 0;
    readDigits(text, start, count, digits);
    nanoseconds = digits;
    // Scales the digits read to nanoseconds: .25 gives 25 from two digits, and seven more factors
    // of ten make 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  }

  std::int32_t offset = 0;
  const auto zone = text.substr(pos);
  if (zone != "Z") {
    int offsetHours, offsetMinutes;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, offsetHours) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return bad();
    }
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  }

  const std::int64_t dayNumber = sys_days(date).time_since_epoch().count();
  Time time;
  // The text holds local time, so the offset comes off: 12:00:00+02:00 is 43200 - 7200 = 36000, or
  // 10:00:00 UTC.
  time.unixSeconds = dayNumber * 86400 + hour * 3600 + minute * 60 + second - offset;
  time.nanoseconds = nanoseconds;
  time.offsetSeconds = offset;
  return time;
}

}  // namespace keln
