/*
 * Reads six-digit hex colours and measures how much of a window is page background, content or
 * neither. takeCensus fetches the whole window as one image, then compares about a quarter of its
 * pixels with two reference colours. It returns bare counts, which the caller turns into shares of
 * the sampled pixels.
 */
#include "bench/desktop/frame_census.h"

#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace keln::bench {
namespace {

// Antialiasing and colour conversion move a flat colour by a step or two.
constexpr int tolerance = 3;

// Each channel may differ by 3 inclusive: 250 matches 247 to 253, but not 254.
bool near(const Rgb& a, const Rgb& b) {
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// Xvfb's 24-bit visual keeps red, green and blue in the low three bytes of each 32-bit pixel.
Rgb pixelAt(XImage& image, int x, int y) {
  const unsigned long pixel = XGetPixel(&image, x, y);
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
          static_cast<int>(pixel & 0xff)};
}

}  // namespace

std::optional<Rgb> parseRgb(const char* text) {
  if (!text || std::strlen(text) != 6) return std::nullopt;
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    const int high = hexDigit(text[2 * i]);
    const int low = hexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    channels[i] = high * 16 + low;
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

std::optional<FrameCensus> takeCensus(Display* display, Window window, Rgb page, Rgb chrome) {
  XWindowAttributes attributes;
  // XGetImage needs a viewable window, so an unmapped one is turned away first; it may still
  // vanish in between, hence the null check below.
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  std::unique_ptr<XImage, ImageDeleter> image(
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap));
  if (!image) return std::nullopt;
  FrameCensus census;
  for (int y = 0; y < attributes.height; y += 2) {
    for (int x = 0; x < attributes.width; x += 2) {
      const Rgb pixel = pixelAt(*image, x, y);
      ++census.sampled;
      // Page wins when both colours are near; a chrome pixel adds to sampled alone, so the shares
      // need not sum to 1.
      if (near(pixel, page)) {
        ++census.pageBackground;
      } else if (!near(pixel, chrome)) {
        ++census.content;
      }
    }
  }
  return census;
}

}  // namespace keln::bench
