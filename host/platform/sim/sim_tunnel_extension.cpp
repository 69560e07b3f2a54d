/*
 * Supplies the extension's side of a provider message: a traffic reply computed from the
 * connection time, and its delivery through the main queue or from a separate thread. Reply
 * threads are kept until they are joined, at the latest by the destructor.
 */
#include "host/platform/sim/sim_tunnel_extension.h"

#include "core/base/time.h"
#include "core/json/writer.h"

namespace keln::host {

SimTunnelExtension::SimTunnelExtension(MainQueue& queue) : queue_(queue) {}

SimTunnelExtension::~SimTunnelExtension() { joinReplyThreads(); }

// clang-format off
std::string SimTunnelExtension::statsReply(Clock::WallTime connectedAt, Clock::WallTime now) const {
  using std::chrono::milliseconds;
  // A wall clock set back would make this negative, and the unsigned conversion below would turn
  // it into a huge count.
  const auto up = std::max(std::chrono::duration_cast<milliseconds>(now - connectedAt), milliseconds(0));
  const auto upMilliseconds = static_cast<std::uint64_t>(up.count());
  // At least one millisecond, as it divides below. Integer division then finds the last full
  // interval: 300 s up with an interval of 120 s gives a handshake 240 s after connecting.
  const auto interval = std::max(std::chrono::duration_cast<milliseconds>(behaviour.handshakeInterval), milliseconds(1));
  const auto handshake = connectedAt + (up / interval) * interval;
  JsonWriter out;
  out.beginObject()
      .key("rx").unsignedInteger(behaviour.rxPerSecond * upMilliseconds / 1000)
      .key("tx").unsignedInteger(behaviour.txPerSecond * upMilliseconds / 1000)
      .key("handshake").string(formatRfc3339(Time::fromSystem(handshake)))
      .endObject();
  return out.take();
}
// clang-format on

void SimTunnelExtension::answer(std::optional<std::string> reply,
                                CompletionHandler<std::optional<std::string>> handler) {
  if (behaviour.replyFromOtherThread) {
    replyThreads_.emplace_back(
        [reply = std::move(reply), handler = std::move(handler)]() mutable { handler(std::move(reply)); });
    return;
  }
  queue_.postAfter(behaviour.replyDelay,
                   [reply = std::move(reply), handler = std::move(handler)]() mutable { handler(std::move(reply)); });
}

void SimTunnelExtension::joinReplyThreads() {
  for (auto& thread : replyThreads_) thread.join();
  replyThreads_.clear();
}

}  // namespace keln::host
