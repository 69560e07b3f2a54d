#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/http/types.h"

namespace keln::http {

// A certificate chain (the server's certificate first) and its private key, both PEM.
struct TlsConfig {
  std::string certificateChainPem;
  std::string privateKeyPem;
};

struct ServerOptions {
  using Duration = std::chrono::milliseconds;
  Duration readHeaderTimeout{0};  // zero: no limit
  Duration readTimeout{0};        // the whole request, headers and body
  Duration writeTimeout{0};       // from the end of the request to the end of the answer
  Duration idleTimeout{0};        // between requests on a kept-alive connection
  Duration bodyStallTimeout{0};   // between two pieces of a request's body
  // How long close() waits for the handlers still running.
  Duration shutdownWait = std::chrono::seconds(5);
  std::size_t maxHeaderBytes = 8192;
  std::size_t maxBodyBytes = 1 << 20;  // kept in Request::body; the rest is not read
  // Set: every connection speaks HTTPS (TLS 1.2 or later); the TLS handshake counts toward
  // the first request's header time.
  std::optional<TlsConfig> tls{};
  // Set on the answers the server writes itself (refusals such as 400 and 431, and the 500 of a
  // handler that threw), as a handler sets them on its own.
  Headers answerHeaders{};
  // Requests this accepts are answered on the I/O thread itself, without the hand-over to a worker
  // and back: only for handlers that never wait (no I/O, no lock held for long).
  std::function<bool(const Request&)> answerInline{};
  // What the time limits above run on.
  const Clock* clock = &Clock::real();
  // At most this many handlers run at once; further requests wait for one to end.
  std::size_t maxHandlers = 256;
};

// An HTTP/1.1 (or HTTPS) server on one IPv4 listener. Handlers run on worker threads the server
// owns, a new one whenever none is free, so a slow handler never holds up another request;
// answers are written by the I/O thread, so a client that does not read holds no worker.
class Server {
 public:
  // Listens on `address:port` (port 0: the system picks one) and starts serving. Fails when
  // the TLS configuration's certificate or key cannot be used.
  static Result<std::unique_ptr<Server>> listen(std::string_view address, std::uint16_t port, ServerOptions options,
                                                Handler handler);
  virtual ~Server() = default;

  // The listener's address as "127.0.0.1:PORT".
  virtual std::string address() const = 0;
  // Closes the listener and every connection at once; requests in progress are cut off and
  // their contexts cancelled, and their handlers are waited for up to `shutdownWait`. True when
  // every handler has ended; otherwise destroying the server waits for the rest. Idempotent.
  virtual bool close() = 0;
};

}  // namespace keln::http
