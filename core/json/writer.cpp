/*
 * Builds compact JSON text by appending to a single string, with no tree in between. Keys and
 * values pass through one shared step that settles the comma, using a stack with one flag per open
 * container and a mark left by the last key. Callers must close containers in the order they
 * opened them and follow each key with exactly one value. Decoded values are written by walking
 * them recursively through the same calls.
 */
#include "core/json/writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/json/reader.h"

namespace keln {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hexDigits[(code >> shift) & 15];
}

// Printable ASCII that JSON and an inline script take as it is.
constexpr bool passesUnescaped(unsigned char c) {
  // Bytes from 0x80 up are refused here so that they reach the UTF-8 check instead of being copied
  // blindly.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text needs no escape: it goes in whole runs, not a character at a time.
    std::size_t run = i;
    while (run < text.size() && passesUnescaped(static_cast<unsigned char>(text[run]))) ++run;
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto length = utf8SequenceLength(text.substr(i));
    // Only one byte is skipped, so a valid sequence right after a bad byte is still read whole,
    // and two bad bytes give two replacements.
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const auto sequence = text.substr(i, length);
    // U+2028 and U+2029 are legal inside JSON strings, but older JavaScript treats them as line
    // ends.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is below 1e-6 too, but must print as 0 and not in exponent form. The bounds also keep
  // fixed notation short enough for the buffer.
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  // to_chars writes at least two exponent digits. Only a padded negative exponent matches: e-10
  // has no zero to drop, and positive ones start at e+21.
  if (const auto e = text.find("e-0"); exponent && e != std::string_view::npos) {
    out += text.substr(0, e + 2);  // e-07 → e-7
    out += text.substr(e + 3);
  } else {
    out += text;
  }
}

// In {"a":1,"b":2} the key a finds a false flag and sets it, 1 only clears the key mark, and the
// key b finds the flag true and writes the comma. At the top level the stack is empty and no comma
// is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needsComma_.empty()) {
    if (needsComma_.back()) out_ += ',';
    needsComma_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  // Pushed after beforeValue, which has to mark the enclosing container and not this new one.
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  // The enclosing container's flag is on top again, already true, so its next member gets a comma.
  needsComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needsComma_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needsComma_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  beforeValue();
  appendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  beforeValue();
  appendJsonNumber(out_, value);
  return *this;
}

// The text must be one complete value, since it is counted as a single member for the commas.
JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

// Recurses once per nesting level; values from decodeJson are limited to maxJsonDepth.
JsonWriter& JsonWriter::value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      beginObject();
      for (const auto& [name, member] : value.items()) key(name).value(member);
      return endObject();
    case Type::array:
      beginArray();
      for (const auto& element : value) this->value(element);
      return endArray();
    case Type::string: return string(value.get_ref<const std::string&>());
    case Type::boolean: return boolean(value.get<bool>());
    case Type::number_integer: return integer(value.get<std::int64_t>());
    case Type::number_unsigned: return unsignedInteger(value.get<std::uint64_t>());
    case Type::number_float: return number(value.get<double>());
    case Type::binary:
      // Written as bare digits, so an integer beyond 64 bits stays a number and loses no
      // precision. Other binary values have no JSON form and become null.
      if (isBigInteger(value)) return raw(bigIntegerDigits(value));
      return null();
    case Type::discarded:
    case Type::null: return null();
  }
  return null();
}

std::string toJson(const nlohmann::json& value) { return JsonWriter().value(value).take(); }

}  // namespace keln
