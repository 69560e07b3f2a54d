#include "core/json/reader.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace keln {
namespace {

using Json = nlohmann::json;

// Tags the byte containers that hold a big integer's digits; JSON text never makes them.
constexpr std::uint8_t bigIntegerSubtype = 0x4E;

bool isIntegerLiteral(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Json bigInteger(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), bigIntegerSubtype);
}

// Builds the document from the parser's events. The library reports integers beyond 64 bits
// as doubles together with their text, which is what keeps their digits here.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(bool keepBigIntegers) : keepBigIntegers_(keepBigIntegers) {}

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return put(keepBigIntegers_ && isIntegerLiteral(text) ? bigInteger(text) : Json(value));
  }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  Json take() { return std::move(root_); }

 private:
  const bool keepBigIntegers_;
  // Open containers, outermost first. Only the innermost one grows, so the pointers to the
  // ones around it stay valid.
  std::vector<Json*> open_;
  Json root_;
  std::string key_;

  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    Json& slot = container[key_];  // a repeated name keeps its last value
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() == maxJsonDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

}  // namespace

std::optional<nlohmann::json> decodeJson(std::string_view text, JsonReading reading) {
  // The parser takes a NUL byte for the end of its input.
  if (!reading.firstValueOnly && text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto repaired = repairedJsonText(text);
  if (repaired) text = *repaired;
  DocumentBuilder builder(reading.keepBigIntegers);
  try {
    const bool strict = !reading.firstValueOnly;
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict)) return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return builder.take();
}

bool isBigInteger(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == bigIntegerSubtype;
}

double numberValue(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (isBigInteger(value)) return std::strtod(std::string(bigIntegerDigits(value)).c_str(), nullptr);
  return 0;
}

std::string_view bigIntegerDigits(const nlohmann::json& value) {
  if (!isBigInteger(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string stringMember(const nlohmann::json& object, std::string_view name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace keln
