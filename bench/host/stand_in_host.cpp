/*
 * Plays the host's end of the core's line protocol from state held in memory. respond parses a
 * request, counts its method and has answerLocked read or change the state under mu_; startUp and
 * serve drive it with lines from a CoreChild and send the answers back. startUp comes first and
 * returns at "ready", after which serve continues on the same pipes. The counts and the URL
 * recorded by respond are also what tells the two loops when to stop.
 */
#include "bench/host/stand_in_host.h"

#include "core/base/time.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace keln::bench {
namespace {

using nlohmann::json;

constexpr std::string_view zeroTime = "0001-01-01T00:00:00Z";

std::string rfc3339(std::chrono::system_clock::time_point moment) { return formatRfc3339(Time::fromSystem(moment)); }

// Carries no LF, because CoreChild::answer appends it.
std::string answerLine(std::uint64_t id, const json& result) {
  return JsonWriter().beginObject().key("id").unsignedInteger(id).key("result").value(result).endObject().take();
}

}  // namespace

StandInHost::StandInHost(json languages) : languages_(std::move(languages)) {}

std::optional<std::string> StandInHost::respond(std::string_view requestLine) {
  const auto request = decodeJson(requestLine);
  if (!request || !request->is_object()) return std::nullopt;
  const auto id = request->find("id");
  const auto method = request->find("method");
  // An id that is negative or a string makes the line no request, and nothing is counted.
  if (id == request->end() || !id->is_number_unsigned() || method == request->end() || !method->is_string()) {
    return std::nullopt;
  }
  const auto params = request->value("params", json());
  std::lock_guard lock(mu_);
  ++counts_[method->get<std::string>()];
  return answerLine(id->get<std::uint64_t>(), answerLocked(method->get<std::string>(), params));
}

// The caller holds mu_. Methods without a result of their own, unknown ones included, are answered
// with null.
json StandInHost::answerLocked(const std::string& method, const json& params) {
  if (method == "languages") return languages_;
  if (method == "load") return storedBlob_;
  if (method == "save") {
    storedBlob_ = params.value("data", "");
  } else if (method == "ready") {
    url_ = params.value("url", "");
  } else if (method == "status") {
    return tunnelStatusLocked();
  } else if (method == "connect") {
    running_ = true;
    location_ = params.value("location", "");
    killSwitch_ = params.value("killSwitch", false);
    started_ = std::chrono::system_clock::now();
    // Starts the count again, so a new connection's first poll shows no handshake even after an
    // earlier tunnel had one.
    pollsSinceStart_ = 0;
  } else if (method == "disconnect") {
    running_ = false;
    location_.clear();
    killSwitch_ = false;
  }
  return nullptr;
}

json StandInHost::tunnelStatusLocked() {
  json status = {{"installed", true},
                 {"running", running_},
                 {"rx", 0},
                 {"tx", 0},
                 {"handshake", zeroTime},
                 {"started", zeroTime},
                 {"location", location_},
                 {"killSwitch", killSwitch_}};
  if (!running_) return status;
  status["started"] = rfc3339(started_);
  // The first poll after "connect" makes this 1 and keeps the zero handshake and traffic; the
  // second makes it 2 and fills them in.
  if (++pollsSinceStart_ > 1) {
    const auto now = std::chrono::system_clock::now();
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    status["handshake"] = rfc3339(now - std::chrono::seconds(1));
    // Grows with the tunnel's age in milliseconds: after 2000 ms rx is 360000 and tx is 70000.
    status["rx"] = age * 180;
    status["tx"] = age * 35;
  }
  return status;
}

Result<std::string> StandInHost::startUp(CoreChild& core) {
  while (auto line = core.nextLine()) {
    auto answer = respond(*line);
    if (!answer) return fail("not a request: " + *line);
    if (!core.answer(*answer)) return fail("the core's input closed");
    // Taken only after respond has returned, since respond locks the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (!url_.empty()) return url_;
    if (counts_.contains("fatal")) return fail("the core sent \"fatal\"");
  }
  return fail("the core ended before \"ready\"");
}

void StandInHost::serve(CoreChild& core) {
  while (auto line = core.nextLine()) {
    auto answer = respond(*line);
    if (!answer || !core.answer(*answer)) return;
    std::lock_guard lock(mu_);
    // Tested after the answer is sent, so the core gets its reply to "quit" before its input
    // closes.
    if (counts_.contains("quit")) {
      core.closeInput();  // the host exits after "quit"
      return;
    }
  }
}

std::string StandInHost::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::map<std::string, std::uint64_t> StandInHost::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace keln::bench
