// Go's reading of JSON text that is not valid UTF-8, which the peers of these formats rely on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/json/reader.h"

namespace keln {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view replacementEscape = "\\ufffd";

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
      const auto length = utf8SequenceLength(text_.substr(at_));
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
