/*
 * Sends requests to keln-tunneld over a Unix stream socket and turns its answers into typed
 * results. The request methods go through callForResult and call, which numbers each request under
 * the lock, to exchangeLine, which writes the line and reads until the matching answer comes.
 * Status events share the same stream, so those met on the way are queued, and nextEvent empties
 * that queue before it reads the socket itself. Failures come back as error results, with a
 * refusal's text taken over from the helper.
 */
#include "tunnel/protocol/tunnel_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/encoding.h"
#include "core/json/writer.h"

namespace keln::tunnel {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

json managerParams(std::string_view identifier) { return {{"manager", identifier}}; }

Result<TunnelManagerRecord> managerFrom(const json& result) {
  // The shape is tested first because `at` throws on a missing member, while callers expect a
  // malformed answer as an error result.
  if (!result.is_object() || !result.contains("manager")) return fail("keln-tunneld answered without a manager");
  return readManager(result.at("manager"));
}

}  // namespace

// Polls with a zero timeout, so it returns at once and consumes no bytes. POLLRDHUP has to be
// asked for; POLLHUP and POLLERR are reported by poll unasked.
bool TunnelClient::closedByPeer() const {
  pollfd hungUp{channel_.fd(), POLLRDHUP, 0};
  return poll(&hungUp, 1, 0) > 0 && (hungUp.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Result<std::unique_ptr<TunnelClient>> TunnelClient::connect(const std::filesystem::path& socketPath,
                                                            std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = socketPath.string();
  // The terminating NUL must fit too, hence `>=`: with the 108-byte sun_path of Linux, a path of
  // 107 bytes passes and 108 bytes are copied, while a path of 108 is refused.
  if (path.size() >= sizeof address.sun_path) return fail("the socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    // Lets a caller tell a helper that isn't there from one it may not reach: ENOENT means no
    // socket file, ECONNREFUSED a file that nobody listens on.
    const auto kind = error == EACCES || error == EPERM          ? ErrorKind::NotPermitted
                      : error == ENOENT || error == ECONNREFUSED ? ErrorKind::Absent
                                                                 : ErrorKind::Failed;
    return fail("cannot reach keln-tunneld at " + path + ": " + std::strerror(error), kind);
  }
  // The constructor is private, so std::make_unique could not call it. From here the client's
  // channel owns fd.
  return std::unique_ptr<TunnelClient>(new TunnelClient(fd, timeout));
}

// Takes no lock itself: call holds mu_ around it, which keeps two threads from reading each
// other's lines. A refusal by the helper is a successful return with `error` set in the Answer; an
// error result means that the exchange itself failed.
Result<Answer> TunnelClient::exchangeLine(std::string_view line, std::optional<std::uint64_t> id) {
  if (auto sent = channel_.writeLine(line, timeout_); !sent) {
    // A helper that turned this connection away has said why before it hung up: read that.
    std::string refusal;
    // A short wait of its own, since the connection has already failed. If no readable answer
    // comes, the write's error is what the caller gets.
    auto outcome = channel_.readLine(refusal, std::chrono::milliseconds(200));
    if (!outcome || *outcome != LineChannel::ReadOutcome::Line) return errorOf(sent);
    auto decoded = decodeServerLine(refusal);
    if (!decoded || !std::holds_alternative<Answer>(*decoded)) return errorOf(sent);
    return std::get<Answer>(std::move(*decoded));
  }
  // One deadline for all the lines read below, so a steady flow of events can't prolong the wait
  // for the answer.
  const auto deadline = Clock::now() + timeout_;
  std::string received;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at zero because readLine takes a negative timeout as no limit: a deadline passed by
    // 5 ms would otherwise turn into an endless wait.
    auto outcome = channel_.readLine(received, std::max(left, std::chrono::milliseconds(0)));
    if (!outcome) return errorOf(outcome);
    switch (*outcome) {
      case LineChannel::ReadOutcome::Woken:  // never: there is no wake descriptor
      case LineChannel::ReadOutcome::TimedOut: return fail("keln-tunneld did not answer in time");
      case LineChannel::ReadOutcome::Closed: return fail("keln-tunneld closed the connection");
      case LineChannel::ReadOutcome::TooLong: return fail("keln-tunneld sent a line that is too long");
      case LineChannel::ReadOutcome::Line: break;
    }
    auto decoded = decodeServerLine(received);
    if (!decoded) return fail("keln-tunneld sent an unreadable line: " + decoded.error().text);
    if (auto* event = std::get_if<StatusEvent>(&*decoded)) {
      events_.push_back(std::move(*event));
      continue;
    }
    // An answer with another id is dropped and reading goes on. If request 7 timed out and its
    // answer comes while request 8 waits, 7 is skipped and 8 still gets its own.
    auto& answer = std::get<Answer>(*decoded);
    // An answer without id refuses a line whose id could not be read: this one's, when it had none.
    if (answer.id == id || !answer.id) return std::move(answer);
  }
}

Result<Answer> TunnelClient::call(std::string_view name, const json& params) {
  std::lock_guard lock(mu_);
  // Taken under the lock, so ids are unique on this connection and go out in rising order.
  const auto id = nextId_++;
  return exchangeLine(encodeRequest(id, name, params), id);
}

// Folds a refusal into an ordinary error, keeping its text but not its ErrorCode; a caller that
// needs the code uses call.
Result<json> TunnelClient::callForResult(std::string_view name, const json& params) {
  auto answer = call(name, params);
  if (!answer) return errorOf(answer);
  if (answer->error) return fail(answer->error->message);
  return std::move(*answer->result);
}

Result<std::string> TunnelClient::activate(std::string_view extensionIdentifier) {
  auto result = callForResult(method::activate, {{"identifier", extensionIdentifier}});
  if (!result) return errorOf(result);
  if (!result->is_object() || !result->contains("outcome") || !result->at("outcome").is_string()) {
    return fail("keln-tunneld answered activate without an outcome");
  }
  return result->at("outcome").get<std::string>();
}

Result<std::vector<TunnelManagerRecord>> TunnelClient::loadAll() {
  auto result = callForResult(method::loadAll, json::object());
  if (!result) return errorOf(result);
  if (!result->is_object() || !result->contains("managers") || !result->at("managers").is_array()) {
    return fail("keln-tunneld answered loadAll without managers");
  }
  std::vector<TunnelManagerRecord> managers;
  for (const auto& item : result->at("managers")) {
    auto manager = readManager(item);
    // One unreadable manager fails the whole load, so a caller never takes a partial list for the
    // full one.
    if (!manager) return errorOf(manager);
    managers.push_back(std::move(*manager));
  }
  return managers;
}

Result<TunnelManagerRecord> TunnelClient::save(const TunnelManagerRecord& manager) {
  JsonWriter out;
  writeManager(out, manager);
  // The writer's text is parsed back so that the manager is nested in the params as an object, not
  // as a quoted string.
  auto result = callForResult(method::save, {{"manager", json::parse(out.text())}});
  if (!result) return errorOf(result);
  return managerFrom(*result);
}

Result<TunnelManagerRecord> TunnelClient::load(std::string_view identifier) {
  auto result = callForResult(method::load, managerParams(identifier));
  if (!result) return errorOf(result);
  return managerFrom(*result);
}

Result<SessionState> TunnelClient::status(std::string_view identifier) {
  auto result = callForResult(method::status, managerParams(identifier));
  if (!result) return errorOf(result);
  return readSessionState(*result);
}

Status TunnelClient::start(std::string_view identifier, std::string_view wgConfig) {
  // The nested braces build objects: {"manager": ..., "options": {"wgConfig": ...}}.
  auto result = callForResult(method::start, {{"manager", identifier}, {"options", {{"wgConfig", wgConfig}}}});
  if (!result) return errorOf(result);
  return {};
}

Status TunnelClient::stop(std::string_view identifier) {
  auto result = callForResult(method::stop, managerParams(identifier));
  if (!result) return errorOf(result);
  return {};
}

Result<std::optional<std::string>> TunnelClient::sendMessage(std::string_view identifier, std::string_view bytes) {
  // Base64, because the message may hold arbitrary bytes and a JSON string must be valid Unicode
  // text.
  auto result = callForResult(method::message, {{"manager", identifier}, {"data", base64Encode(bytes)}});
  if (!result) return errorOf(result);
  if (!result->is_object() || !result->contains("reply")) return fail("keln-tunneld answered message without a reply");
  const auto& reply = result->at("reply");
  // A null reply is a success holding an empty optional, distinct from the error results around
  // it.
  if (reply.is_null()) return std::optional<std::string>();
  if (!reply.is_string()) return fail("the reply must be base64 text or null");
  auto decoded = base64Decode(reply.get_ref<const std::string&>());
  if (!decoded) return errorOf(decoded);
  return std::optional<std::string>(std::move(*decoded));
}

Status TunnelClient::watch() {
  auto result = callForResult(method::watch, json::object());
  if (!result) return errorOf(result);
  return {};
}

// Holds mu_ for the whole wait, so a call from another thread starts only after this returns. A
// queued event is returned even with a zero timeout; with an empty queue, a zero timeout returns
// none without reading the socket.
Result<std::optional<StatusEvent>> TunnelClient::nextEvent(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  const auto deadline = Clock::now() + timeout;
  while (events_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative remainder from reaching readLine. The cast truncates, so less than one
    // millisecond left already counts as expired.
    if (left.count() <= 0) return std::optional<StatusEvent>();
    std::string received;
    auto outcome = channel_.readLine(received, left);
    if (!outcome) return errorOf(outcome);
    if (*outcome == LineChannel::ReadOutcome::TimedOut) return std::optional<StatusEvent>();
    if (*outcome != LineChannel::ReadOutcome::Line) return fail("keln-tunneld closed the connection");
    auto decoded = decodeServerLine(received);
    if (!decoded) return fail("keln-tunneld sent an unreadable line: " + decoded.error().text);
    // No request is pending while the lock is held here, so an answer read now belongs to a call
    // that has given up, and is dropped.
    if (auto* event = std::get_if<StatusEvent>(&*decoded)) events_.push_back(std::move(*event));
  }
  auto event = std::move(events_.front());
  events_.pop_front();
  return std::optional<StatusEvent>(std::move(event));
}

}  // namespace keln::tunnel
