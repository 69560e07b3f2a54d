#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>

namespace keln::bench {

struct Rgb {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// "RRGGBB" as a colour; nothing when it is not six hexadecimal digits.
std::optional<Rgb> parseRgb(const char* text);

// What one frame of a window shows, counted over every second pixel of every second row.
struct FrameCensus {
  std::uint64_t sampled = 0;
  std::uint64_t pageBackground = 0;  // the page's own background colour
  std::uint64_t content = 0;         // neither the page's background nor the window's own

  double pageShare() const { return sampled ? static_cast<double>(pageBackground) / sampled : 0; }
  double contentShare() const { return sampled ? static_cast<double>(content) / sampled : 0; }
};

// Reads the window's pixels back from the server and counts them; nothing when the window
// cannot be read (not viewable yet, or gone).
std::optional<FrameCensus> takeCensus(Display* display, Window window, Rgb page, Rgb chrome);

}  // namespace keln::bench
