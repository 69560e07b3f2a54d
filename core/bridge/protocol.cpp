/*
 * Builds and parses the lines of the bridge. encodeRequest writes what decodeRequest reads, and
 * encodeResult or encodeError writes what decodeAnswer reads, with the identifier carried along so
 * that an answer can be matched to its request. A bad request line yields nothing, while a bad
 * answer line yields an error that says what was wrong with it. No state is kept between calls.
 */
#include "core/bridge/protocol.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln::bridge {
namespace {

// By the enumerators' order.
constexpr std::array<std::string_view, 14> methodNames{
    "languages", "load",    "save", "status", "install", "connect", "disconnect",
    "recovery",  "startup", "open", "hide",   "quit",    "fatal",   "ready",
};

// A number that is exactly an unsigned 64-bit integer: 7 and 7.0 are, -1, 1.5, "7" and
// 2^64 are not.
std::optional<std::uint64_t> exactUnsigned(const nlohmann::json& value) {
  // Integers are taken without passing through a double, which would lose digits above 2^53.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    const auto number = value.get<double>();
    // The bound is strict because 2^64 is itself a double and casting it to 64 bits would be
    // undefined. 1.5 fails since trunc gives 1, and NaN fails both comparisons.
    constexpr double twoToThe64 = 18446744073709551616.0;
    if (number >= 0 && number < twoToThe64 && std::trunc(number) == number) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace

// The enumerator's value is the index: Languages, 0, gives "languages" and Ready, 13, gives
// "ready". A value outside the table throws std::out_of_range.
std::string_view methodName(Method method) { return methodNames.at(static_cast<std::size_t>(method)); }

// The comparison is case-sensitive, so "Load" finds nothing. The index becomes the enumerator,
// which holds only while the table and the enum keep the same order.
std::optional<Method> methodNamed(std::string_view name) {
  for (std::size_t i = 0; i < methodNames.size(); ++i) {
    if (methodNames[i] == name) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::string encodeRequest(std::uint64_t id, Method method, const nlohmann::json& params) {
  JsonWriter line;
  line.beginObject()
      .key("id")
      .unsignedInteger(id)
      .key("method")
      .string(methodName(method))
      .key("params")
      .value(params)
      .endObject();
  return line.take();
}

std::optional<Request> decodeRequest(std::string_view line) {
  const auto document = decodeJson(line);
  if (!document || !document->is_object()) return std::nullopt;
  const auto id = document->find("id");
  if (id == document->end()) return std::nullopt;
  const auto number = exactUnsigned(*id);
  const auto method = document->find("method");
  if (!number || method == document->end() || !method->is_string()) return std::nullopt;

  Request request;
  request.id = *number;
  request.method = methodNamed(method->get_ref<const std::string&>());
  // The null that encodeRequest writes for a method without parameters is not an object, so it
  // leaves the default empty object in place.
  if (const auto params = document->find("params"); params != document->end() && params->is_object()) {
    request.params = *params;
  }
  return request;
}

std::string encodeResult(std::uint64_t id, const nlohmann::json& result) {
  JsonWriter line;
  line.beginObject().key("id").unsignedInteger(id).key("result").value(result).endObject();
  return line.take();
}

// The null result is written beside the text, so decodeAnswer returns both. An empty text would
// read back as no error.
std::string encodeError(std::uint64_t id, std::string_view text) {
  JsonWriter line;
  line.beginObject().key("id").unsignedInteger(id).key("result").null().key("error").string(text).endObject();
  return line.take();
}

Result<Answer> decodeAnswer(std::string_view line) {
  auto decoded = decodeJson(line);
  if (!decoded) return fail("invalid JSON in host answer");
  auto& parsed = *decoded;
  Answer answer;
  if (parsed.is_null()) return answer;
  if (!parsed.is_object()) return fail("host answer is not an object");

  if (const auto id = parsed.find("id"); id != parsed.end()) {
    // Narrower than exactUnsigned: 7 is accepted, but 7.0 is a floating-point number and is
    // refused.
    if (id->is_number_unsigned()) {
      answer.id = id->get<std::uint64_t>();
    } else if (!id->is_null()) {
      return fail("host answer id is not a non-negative integer");
    }
  }
  if (const auto error = parsed.find("error"); error != parsed.end()) {
    if (error->is_string()) {
      answer.error = error->get<std::string>();
    } else if (!error->is_null()) {
      return fail("host answer error is neither a string nor null");
    }
  }
  if (const auto result = parsed.find("result"); result != parsed.end()) {
    // A member that is present but null fills the optional with a JSON null; only a missing one
    // leaves it empty.
    answer.result = std::move(*result);
  }
  return answer;
}

}  // namespace keln::bridge
