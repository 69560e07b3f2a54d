// Go's reading of JSON text that is not valid UTF-8, which the peers of these formats rely on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"

namespace keln {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view replacementEscape = "\\ufffd";

// The length of the valid UTF-8 sequence at the start of `text`, or 0: shortest forms only, no
// surrogates, nothing above U+10FFFF.
std::size_t validSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const auto continuation = [&](std::size_t i, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const std::uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = lead == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const std::uint8_t low = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// The value of a \uXXXX escape at the start of `text`, or nothing.
std::optional<unsigned> unicodeEscape(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (const char c : text.substr(2, 4)) {
    value <<= 4;
    if (c >= '0' && c <= '9')
      value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      value |= static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
  }
  return value;
}

bool isHighSurrogate(unsigned value) { return value >= 0xD800 && value <= 0xDBFF; }
bool isLowSurrogate(unsigned value) { return value >= 0xDC00 && value <= 0xDFFF; }

// Copies `text` into `out`, repairing as it goes; `out` stays untouched until the first repair.
class Repairer {
 public:
  explicit Repairer(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    while (at_ < text_.size()) step();
    if (!changed_) return std::nullopt;
    out_.append(text_.substr(copiedTo_));
    return std::move(out_);
  }

 private:
  void step() {
    const char c = text_[at_];
    if (static_cast<std::uint8_t>(c) >= 0x80) {
      const auto length = validSequenceLength(text_.substr(at_));
      if (length == 0) return replace(1, replacementCharacter);
      at_ += length;
      return;
    }
    if (c == '"') inString_ = !inString_;
    if (!inString_ || c != '\\') {
      ++at_;
      return;
    }
    const auto escape = unicodeEscape(text_.substr(at_));
    if (!escape) {
      at_ += at_ + 1 < text_.size() ? 2 : 1;  // a two-character escape such as \" or \\.
      return;
    }
    if (isHighSurrogate(*escape)) {
      const auto next = unicodeEscape(text_.substr(at_ + 6));
      if (next && isLowSurrogate(*next)) {
        at_ += 12;
        return;
      }
      return replace(6, replacementEscape);
    }
    if (isLowSurrogate(*escape)) return replace(6, replacementEscape);
    at_ += 6;
  }

  void replace(std::size_t length, std::string_view with) {
    if (!changed_) out_.reserve(text_.size() + 16);
    changed_ = true;
    out_.append(text_.substr(copiedTo_, at_ - copiedTo_));
    out_.append(with);
    at_ += length;
    copiedTo_ = at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t copiedTo_ = 0;
  bool inString_ = false;
  bool changed_ = false;
  std::string out_;
};

}  // namespace

std::optional<std::string> repairedJsonText(std::string_view text) { return Repairer(text).run(); }

}  // namespace keln
