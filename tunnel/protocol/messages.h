#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/base/time.h"

// The messages between keln-tunneld and its clients: one JSON object per line (README.md).
namespace keln::tunnel {

// A line longer than this is refused and ends the connection. It leaves room for the largest
// configuration text with every byte escaped.
inline constexpr std::size_t maxLineBytes = 512 * 1024;

namespace method {
inline constexpr std::string_view activate = "activate";
inline constexpr std::string_view loadAll = "loadAll";
inline constexpr std::string_view save = "save";
inline constexpr std::string_view load = "load";
inline constexpr std::string_view status = "status";
inline constexpr std::string_view start = "start";
inline constexpr std::string_view stop = "stop";
inline constexpr std::string_view message = "message";
inline constexpr std::string_view watch = "watch";
}  // namespace method

// The status values of a tunnel connection, numbered as the host's platform numbers them.
enum class ConnectionStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// What a client can tell apart in a refusal without reading its text.
enum class ErrorCode { InvalidRequest, UnknownMethod, NotFound, Refused, Failed };

std::string_view errorCodeName(ErrorCode code);
std::optional<ErrorCode> errorCodeFromName(std::string_view name);

struct Request {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

// A refused request, with its id when the line had a readable one.
struct RequestError {
  std::optional<std::uint64_t> id;
  ErrorCode code = ErrorCode::InvalidRequest;
  std::string message;
};

std::expected<Request, RequestError> decodeRequest(std::string_view line);
std::string encodeRequest(std::uint64_t id, std::string_view method, const nlohmann::json& params);

// A success answer whose result is the JSON text `result`.
std::string encodeResult(std::uint64_t id, std::string_view result);
std::string encodeError(const RequestError& error);

struct SessionState {
  ConnectionStatus status = ConnectionStatus::Invalid;
  std::optional<Time> connectedDate;  // set while connected
  bool operator==(const SessionState&) const = default;
};

// The result of "status"; a status event carries the same members and the manager's identifier.
std::string encodeSessionState(const SessionState& state);
std::string encodeStatusEvent(std::string_view manager, const SessionState& state);
Result<SessionState> readSessionState(const nlohmann::json& value);

// A line a client receives: the answer to one of its requests, or an event.
struct Answer {
  std::optional<std::uint64_t> id;  // none when the request's id could not be read
  std::optional<nlohmann::json> result;
  std::optional<RequestError> error;
};
struct StatusEvent {
  std::string manager;
  SessionState state;
};
Result<std::variant<Answer, StatusEvent>> decodeServerLine(std::string_view line);

}  // namespace keln::tunnel
