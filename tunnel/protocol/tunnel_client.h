#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "tunnel/protocol/line_channel.h"
#include "tunnel/protocol/manager_record.h"
#include "tunnel/protocol/messages.h"

namespace keln::tunnel {

// A connection to keln-tunneld. Each call sends one request and waits for its answer; status
// events that arrive meanwhile are kept for nextEvent. Calls are serialised; they never wait
// longer than the timeout given at connect.
class TunnelClient {
 public:
  static Result<std::unique_ptr<TunnelClient>> connect(const std::filesystem::path& socketPath,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // "completed" once the helper runs: nothing to approve on this system.
  Result<std::string> activate(std::string_view extensionIdentifier);
  Result<std::vector<TunnelManagerRecord>> loadAll();
  // Saves the manager; a new one (empty identifier) comes back with the identifier it was given.
  Result<TunnelManagerRecord> save(const TunnelManagerRecord& manager);
  Result<TunnelManagerRecord> load(std::string_view identifier);
  Result<SessionState> status(std::string_view identifier);
  // Returns once the start is accepted; the status then moves on by itself.
  Status start(std::string_view identifier, std::string_view wgConfig);
  Status stop(std::string_view identifier);
  // The provider's reply to the message bytes; none when it has none.
  Result<std::optional<std::string>> sendMessage(std::string_view identifier, std::string_view bytes);
  // From now on status changes of every manager arrive as events.
  Status watch();
  Result<std::optional<StatusEvent>> nextEvent(std::chrono::milliseconds timeout);

  // The helper has hung up (it ended or went away): a request on this connection cannot be
  // answered, and none has been sent since.
  bool closedByPeer() const;

  // One request of any form: for tests of what the helper refuses.
  Result<Answer> call(std::string_view method, const nlohmann::json& params);
  Result<Answer> exchangeLine(std::string_view line, std::optional<std::uint64_t> id);

 private:
  TunnelClient(int fd, std::chrono::milliseconds timeout) : channel_(fd, maxLineBytes), timeout_(timeout) {}
  Result<nlohmann::json> callForResult(std::string_view method, const nlohmann::json& params);

  std::mutex mu_;
  LineChannel channel_;
  std::chrono::milliseconds timeout_;
  std::uint64_t nextId_ = 1;
  std::deque<StatusEvent> events_;
};

}  // namespace keln::tunnel
