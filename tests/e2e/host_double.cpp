/*
 * Plays the host's side of a line protocol with the core: a background task reads each request,
 * records it, updates a simulated connection and answers. Tests look at the same state from their
 * own thread, so one mutex guards it. The task ends only when the core has no next line, and the
 * destructor waits for that.
 */
#include "tests/e2e/host_double.h"

#include "core/base/encoding.h"
#include "core/base/time.h"
#include "tests/support/eventually.h"

namespace keln::testing {
namespace {

std::string now() { return formatRfc3339(Time::now()); }

}  // namespace

// serve can run before this constructor returns, so what it uses must be initialized ahead of
// task_.
HostDouble::HostDouble(ScriptedHost& core, std::string storedBlob)
    : core_(core), blob_(std::move(storedBlob)), task_([this] { serve(); }) {}

HostDouble::~HostDouble() { task_.join(); }

void HostDouble::setPollsBeforeHandshake(int polls) {
  std::lock_guard lock(mu_);
  pollsBeforeHandshake_ = polls;
}

bool HostDouble::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<nlohmann::json> HostDouble::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<nlohmann::json> HostDouble::requests(const std::string& method) const {
  std::vector<nlohmann::json> matching;
  // Filters a copy taken under the lock, so mu_ is not held here.
  for (auto& request : requests()) {
    if (request["method"] == method) matching.push_back(request);
  }
  return matching;
}

std::string HostDouble::savedBlob() const {
  std::lock_guard lock(mu_);
  return blob_;
}

bool HostDouble::waitFor(const std::string& method, std::chrono::milliseconds timeout) const {
  return eventually([&] { return !requests(method).empty(); }, timeout);
}

nlohmann::json HostDouble::statusLocked() {
  nlohmann::json status = {{"installed", true}, {"running", running_}};
  if (!running_) return status;
  status["location"] = location_;
  status["started"] = started_;
  // With pollsBeforeHandshake_ at 2, the first two polls after a connect report zero traffic and
  // no handshake; the third reports a handshake and rx 1500000, the fourth rx 3000000.
  if (++pollsSinceConnect_ > pollsBeforeHandshake_) {
    rx_ += 1'500'000;
    tx_ += 250'000;
    status["handshake"] = now();
  }
  status["rx"] = rx_;
  status["tx"] = tx_;
  return status;
}

void HostDouble::serve() {
  while (auto line = core_.nextLine()) {
    const auto request = nlohmann::json::parse(*line);
    const auto id = request["id"].get<std::uint64_t>();
    const auto method = request["method"].get<std::string>();
    nlohmann::json result = nullptr;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer goes out, so a request the core has seen answered is already
      // visible to tests.
      requests_.push_back(request);
      if (method == "status") {
        result = statusLocked();
      } else if (method == "connect") {
        running_ = true;
        location_ = request["params"]["location"].get<std::string>();
        started_ = now();
        pollsSinceConnect_ = 0;
        rx_ = tx_ = 0;
      } else if (method == "disconnect") {
        running_ = false;
      } else if (method == "save") {
        // Data that does not decode is stored as an empty blob.
        blob_ = base64Decode(request["params"]["data"].get<std::string>()).value_or("");
      } else if (method == "load") {
        result = base64Encode(blob_);
      }
    }
    // Sent after the lock is released; methods without a result, unknown ones included, are
    // answered with null.
    core_.answer(id, result);
    if (method == "quit") core_.closeInput();  // the host exits after "quit"
  }
}

}  // namespace keln::testing
