#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/protocol/line_channel.h"
#include "tunnel/protocol/messages.h"

namespace keln::host::testing {

// A stand-in for keln-tunneld on a Unix socket: it decodes each request with the helper's own
// protocol code, records it, and answers what the test's handler says. Connections that asked
// to watch receive the events the test publishes. Gone with the object (socket removed), so a
// test can take the helper away and bring it back.
class FakeTunneld {
 public:
  // A result's JSON value, or a refusal.
  struct Reply {
    nlohmann::json result = nlohmann::json::object();
    std::optional<tunnel::ErrorCode> error;
    std::string message;
    bool hangUp = false;  // no answer: the connection ends, as when the helper does

    static Reply ok(nlohmann::json value) { return {std::move(value), std::nullopt, "", false}; }
    static Reply refusal(tunnel::ErrorCode code, std::string text) { return {nullptr, code, std::move(text), false}; }
    static Reply hungUp() { return {nullptr, std::nullopt, "", true}; }
  };
  // Handed the helper itself, so that it never reads whatever pointer its owner keeps.
  using Handler = std::function<Reply(FakeTunneld& self, const tunnel::Request&)>;

  FakeTunneld(std::filesystem::path socket, Handler handler);
  ~FakeTunneld();

  void publish(const std::string& manager, tunnel::SessionState state);
  // Its socket goes: no new connection reaches it, while those open stay as they are.
  void stopListening();
  // The requests seen so far, in order.
  std::vector<tunnel::Request> requests() const;
  std::vector<tunnel::Request> requests(std::string_view method) const;
  std::size_t watchers() const;

 private:
  struct Connection {
    explicit Connection(int fd) : channel(fd, tunnel::maxLineBytes) {}
    tunnel::LineChannel channel;
    std::mutex writeMu;
    std::atomic<bool> watching{false};
    std::thread thread;
  };
  void accept();
  void serve(Connection& connection);

  std::filesystem::path socket_;
  Handler handler_;
  int listenFd_ = -1;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::vector<tunnel::Request> requests_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace keln::host::testing
