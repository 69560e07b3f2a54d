/*
 * Pairs requests from many threads with answers read by a single one. call registers a slot under
 * a fresh identifier, writes the request line and sleeps on the slot; readLoop decodes each
 * incoming line, and deliver fills the matching slot and wakes its caller. When input ends or a
 * line cannot be decoded, the loop stops for good and wakes every waiting caller.
 */
#include "core/bridge/bridge.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keln::bridge {

Bridge::Bridge(Options options)
    : options_(options), reader_(options.inputFd, options.maxLineBytes), readerThread_([this] { readLoop(); }) {}

Bridge::~Bridge() {
  reader_.stop();
  readerThread_.join();
}

keln::Status Bridge::writeLine(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    // A write may take only part of the line, so the loop goes on from where it stopped.
    const ssize_t n = ::write(options_.outputFd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("write: ") + std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

keln::Status Bridge::call(Method method, const nlohmann::json& params, const ResultDecoder& decode) {
  const std::uint64_t id = seq_.fetch_add(1) + 1;
  auto slot = std::make_shared<Slot>();
  std::string line = encodeRequest(id, method, params);
  line += '\n';

  std::unique_lock lock(mu_);
  // mu_ stays held from here until the wait releases it, so lines of different calls cannot mix
  // and even an immediate answer is delivered only once this call is waiting.
  pending_.emplace(id, slot);
  if (auto written = writeLine(line); !written) {
    pending_.erase(id);
    return written;
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  const bool answered = slot->ready.wait_until(lock, deadline, [&] { return slot->answer || closedFlag_; });
  // After a timeout this makes a late answer find no slot, so deliver drops it.
  pending_.erase(id);
  std::optional<Answer> answer = std::move(slot->answer);
  lock.unlock();

  if (!answered) return fail(std::string(timeoutText));
  // An answer that arrived before the channel closed is still used; only an empty slot counts as
  // the end.
  if (!answer) return fail(std::string(closedText));
  if (!answer->error.empty()) return fail(std::move(answer->error));
  if (decode) return decode(answer->result);
  return {};
}

void Bridge::deliver(Answer answer) {
  std::lock_guard lock(mu_);
  const auto entry = pending_.find(answer.id);
  if (entry == pending_.end() || entry->second->answer) return;  // unknown, late or duplicate
  entry->second->answer = std::move(answer);
  entry->second->ready.notify_one();
}

void Bridge::readLoop() {
  while (auto line = reader_.next()) {
    auto answer = decodeAnswer(*line);
    if (!answer) break;
    deliver(std::move(*answer));
  }
  // Raised before any waiting call returns "EOF", so a caller that sees it can rely on it.
  std::lock_guard lock(mu_);
  closedFlag_ = true;
  closed_.raise();
  for (auto& [id, slot] : pending_) slot->ready.notify_one();
}

}  // namespace keln::bridge
