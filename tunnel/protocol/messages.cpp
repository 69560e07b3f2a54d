/*
 * Encodes and decodes the JSON lines that clients and keln-tunneld exchange. A client's line goes
 * from encodeRequest to decodeRequest; the way back is encodeResult, encodeError or
 * encodeStatusEvent, then decodeServerLine, which tells events from answers by the "event" member.
 * Incoming lines pass decodeStrictJson before their members and types are checked. The functions
 * keep no state, and an answer is tied to its request only by the id they carry.
 */
#include "tunnel/protocol/messages.h"

#include <array>

#include "core/json/writer.h"
#include "tunnel/protocol/manager_record.h"
#include "tunnel/protocol/strict_json.h"

namespace keln::tunnel {
namespace {

using json = nlohmann::json;

// Indexed by the value of ErrorCode, so the order here must follow the enum. Swapping two names
// would still compile and would silently change what a peer is told.
constexpr std::array errorCodeNames{std::string_view("invalidRequest"), std::string_view("unknownMethod"),
                                    std::string_view("notFound"), std::string_view("refused"),
                                    std::string_view("failed")};

// The parser stores a plain non-negative integer as unsigned, so 7 takes the first branch. The
// signed branch admits values such as -0, which is stored as a signed 0. Fractions, 1.0 and
// numbers beyond 64 bits are floats and give no id.
std::optional<std::uint64_t> readId(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// Writes into an object the caller has already begun, so a status result and a status event cannot
// drift apart. A missing date is written as null because readSessionState requires the member.
void writeStateMembers(JsonWriter& out, const SessionState& state) {
  out.key("status").integer(static_cast<int>(state.status));
  out.key("connectedDate");
  if (state.connectedDate) {
    out.string(formatRfc3339(*state.connectedDate));
  } else {
    out.null();
  }
}

std::unexpected<RequestError> refuse(std::optional<std::uint64_t> id, std::string message) {
  return std::unexpected(RequestError{id, ErrorCode::InvalidRequest, std::move(message)});
}

// Expects an object, which decodeServerLine has checked. On success exactly one of result and
// error is set, and TunnelClient::callForResult relies on that when it dereferences the result.
Result<Answer> readAnswer(const json& value) {
  Answer answer;
  if (auto ok = expectMembers(value, "answer", {"id"}, {"result", "error"}); !ok) return errorOf(ok);
  if (!value.at("id").is_null()) {
    answer.id = readId(value.at("id"));
    if (!answer.id) return fail("answer id must be a non-negative integer or null");
  }
  // Equal answers mean both members are there or neither is; either case is refused.
  if (value.contains("result") == value.contains("error")) return fail("an answer holds either result or error");
  if (value.contains("result")) {
    answer.result = value.at("result");
    return answer;
  }
  const auto& error = value.at("error");
  if (!error.is_object()) return fail("error must be an object");
  if (auto ok = expectMembers(error, "error", {"code", "message"}); !ok) return errorOf(ok);
  const auto& code = error.at("code");
  const auto& message = error.at("message");
  if (!code.is_string() || !message.is_string()) return fail("error code and message must be strings");
  // A code this side does not know becomes Failed instead of making the line unreadable, so the
  // peer's message still reaches the caller.
  const auto known = errorCodeFromName(code.get_ref<const std::string&>());
  answer.error = RequestError{answer.id, known.value_or(ErrorCode::Failed), message.get<std::string>()};
  return answer;
}

}  // namespace

// at() throws for a value outside the enum instead of reading past the table.
std::string_view errorCodeName(ErrorCode code) { return errorCodeNames.at(static_cast<std::size_t>(code)); }

std::optional<ErrorCode> errorCodeFromName(std::string_view name) {
  for (std::size_t i = 0; i < errorCodeNames.size(); ++i) {
    if (errorCodeNames[i] == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

// Checks the form of a request only: a method name that nothing handles still decodes. Failures
// carry the id once it has been read, so the peer can match the refusal to its request.
std::expected<Request, RequestError> decodeRequest(std::string_view line) {
  auto decoded = decodeStrictJson(line);
  if (!decoded) return refuse(std::nullopt, decoded.error().text);
  if (!decoded->is_object()) return refuse(std::nullopt, "a request must be a JSON object");
  // The id is read before the member names are checked. {"id":7} is therefore refused with id 7
  // for lacking a method, while {"id":-1,"method":"load"} is refused without an id.
  std::optional<std::uint64_t> id;
  if (const auto it = decoded->find("id"); it != decoded->end()) id = readId(*it);
  if (!id) return refuse(std::nullopt, "id must be a non-negative integer");
  if (auto ok = expectMembers(*decoded, "request", {"id", "method"}, {"params"}); !ok)
    return refuse(id, ok.error().text);
  Request request;
  request.id = *id;
  const auto& name = decoded->at("method");
  if (!name.is_string()) return refuse(id, "method must be a string");
  request.method = name.get<std::string>();
  // When params is left out, the request keeps the empty object it starts with, so handlers always
  // see an object.
  if (const auto it = decoded->find("params"); it != decoded->end()) {
    if (!it->is_object()) return refuse(id, "params must be an object");
    request.params = std::move(*it);
  }
  return request;
}

std::string encodeRequest(std::uint64_t id, std::string_view name, const json& params) {
  JsonWriter out;
  out.beginObject().key("id").unsignedInteger(id).key("method").string(name).key("params").value(params).endObject();
  return out.take();
}

// The result goes in as it stands, without escaping, so it must be one complete JSON value. It
// must not contain a line feed either, because that would end the line early.
std::string encodeResult(std::uint64_t id, std::string_view result) {
  JsonWriter out;
  out.beginObject().key("id").unsignedInteger(id).key("result").raw(result).endObject();
  return out.take();
}

std::string encodeError(const RequestError& error) {
  JsonWriter out;
  out.beginObject().key("id");
  // A request whose id could not be read is answered with a null id, which readAnswer accepts and
  // exchangeLine takes as the answer to its own request.
  if (error.id) {
    out.unsignedInteger(*error.id);
  } else {
    out.null();
  }
  out.key("error")
      .beginObject()
      .key("code")
      .string(errorCodeName(error.code))
      .key("message")
      .string(error.message)
      .endObject();
  out.endObject();
  return out.take();
}

std::string encodeSessionState(const SessionState& state) {
  JsonWriter out;
  out.beginObject();
  writeStateMembers(out, state);
  out.endObject();
  return out.take();
}

std::string encodeStatusEvent(std::string_view manager, const SessionState& state) {
  JsonWriter out;
  out.beginObject().key("event").string("status").key("manager").string(manager);
  writeStateMembers(out, state);
  out.endObject();
  return out.take();
}

// Asks only that its two members are present and ignores others, which lets decodeServerLine pass
// it a whole event object.
Result<SessionState> readSessionState(const json& value) {
  if (!value.is_object() || !value.contains("status") || !value.contains("connectedDate")) {
    return fail("a session state needs status and connectedDate");
  }
  const auto& status = value.at("status");
  // The range is checked on the 64-bit value before narrowing: 4294967299 is 2^32 + 3 and could
  // pass for 3 if it were read as an int first.
  if (!status.is_number_integer() || status.get<std::int64_t>() < 0 || status.get<std::int64_t>() > 5) {
    return fail("status must be an integer from 0 to 5");
  }
  SessionState state{static_cast<ConnectionStatus>(status.get<int>()), std::nullopt};
  const auto& date = value.at("connectedDate");
  if (date.is_null()) return state;
  if (!date.is_string()) return fail("connectedDate must be a string or null");
  auto parsed = parseRfc3339(date.get_ref<const std::string&>());
  if (!parsed) return errorOf(parsed);
  state.connectedDate = *parsed;
  return state;
}

Result<std::variant<Answer, StatusEvent>> decodeServerLine(std::string_view line) {
  // Answers get twice the default depth because they can nest deeper than requests. A provider
  // configuration is level 5 in a save request but level 6 in a loadAll answer, where the managers
  // array adds one, so a configuration that fills all 16 levels of a request needs 17 here.
  auto decoded = decodeStrictJson(line, 32);
  if (!decoded) return errorOf(decoded);
  if (!decoded->is_object()) return fail("keln-tunneld sent something other than a JSON object");
  if (!decoded->contains("event")) {
    auto answer = readAnswer(*decoded);
    if (!answer) return errorOf(answer);
    return std::variant<Answer, StatusEvent>(std::move(*answer));
  }
  if (auto ok = expectMembers(*decoded, "event", {"event", "manager", "status", "connectedDate"}); !ok) {
    return errorOf(ok);
  }
  const auto& manager = decoded->at("manager");
  // An event that is not a string also compares unequal to "status" and is refused here.
  if (decoded->at("event") != "status" || !manager.is_string()) return fail("unknown event");
  auto state = readSessionState(*decoded);
  if (!state) return errorOf(state);
  return std::variant<Answer, StatusEvent>(StatusEvent{manager.get<std::string>(), *state});
}

}  // namespace keln::tunnel
