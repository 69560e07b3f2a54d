#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

// The bridge between keln-core and its host: one JSON object per line each way. The core writes
// requests on its standard output; the host answers each one by its identifier, in any order.
// Both programs read and write these lines only through this library.
namespace keln::bridge {

// The host's operations.
enum class Method {
  Languages,
  Load,
  Save,
  Status,
  Install,
  Connect,
  Disconnect,
  Recovery,
  Startup,
  Open,
  Hide,
  Quit,
  Fatal,
  Ready,
};

std::string_view methodName(Method method);
// The method of that exact name; none for any other text.
std::optional<Method> methodNamed(std::string_view name);

// {"id":N,"method":"name","params":P} without its line feed; P is null for none.
std::string encodeRequest(std::uint64_t id, Method method, const nlohmann::json& params);

// A request as the host reads it.
struct Request {
  std::uint64_t id = 0;
  std::optional<Method> method;                      // none: a name that is no method, still answered
  nlohmann::json params = nlohmann::json::object();  // always an object
};

// None, so that the line gets no answer at all, when it is not a JSON object, its "id" is not a
// number that is exactly an unsigned 64-bit integer, or its "method" is not a string. "params"
// that is missing or not an object reads as an empty object.
std::optional<Request> decodeRequest(std::string_view line);

// {"id":N,"result":R} and {"id":N,"result":null,"error":"text"}, without their line feeds.
std::string encodeResult(std::uint64_t id, const nlohmann::json& result);
std::string encodeError(std::uint64_t id, std::string_view text);

// An answer as the core reads it.
struct Answer {
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result;  // absent is not the same as null
  std::string error;                     // empty: none
};

// Strict: a JSON object whose "id" is a non-negative 64-bit integer (or null) and whose "error"
// is a string or null; other members are ignored. The literal null is an answer with identifier
// 0. Anything else is refused.
Result<Answer> decodeAnswer(std::string_view line);

}  // namespace keln::bridge
