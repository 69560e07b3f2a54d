#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/http/types.h"

namespace keln::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after Host. The only fields added are Content-Length (when a body is sent)
  // and Accept-Encoding: gzip; no Accept, Expect, Content-Type or User-Agent of the library's.
  // A field with an empty value is sent empty. Names must be tokens and values free of CR, LF
  // and NUL, or the request fails before anything is sent.
  Headers headers;
  // Sent when not empty, or always for POST, PUT and PATCH (then possibly empty).
  std::string body;
  // Of the decoded answer body; the transfer stops once it is exceeded.
  std::size_t maxBodyBytes = 2 * 1024 * 1024;
};

struct ClientResponse {
  int status = 0;
  Headers headers;  // of the final answer only, names as sent
  std::string body;
  bool bodyTruncated = false;  // the answer was longer than maxBodyBytes; body holds that many
  // The connection failed before the body was whole (short of its Content-Length, a broken chunk
  // or compression); body holds what came. Callers must not take it for the answer's body.
  bool bodyBroken = false;
};

// The core's outgoing HTTP(S) client. One network thread drives every transfer over a shared
// pool of kept-alive connections; callers on any thread wait for their answer. Redirects are
// never followed, TLS peers are always verified, and proxies come from the environment
// (http_proxy, https_proxy, no_proxy) but are never used for loopback addresses.
class Client {
 public:
  struct Options {
    // Connection, headers and body together, for every request.
    std::chrono::milliseconds overallTimeout = std::chrono::seconds(185);
    // A PEM file whose certificates are trusted in addition to the system's store.
    std::string caBundle = {};
    // Development only: "HOST:PORT:TO-HOST:TO-PORT" entries. A request for HOST:PORT connects
    // to TO-HOST:TO-PORT instead, while TLS still checks the certificate against HOST. Mapped
    // hosts are never proxied.
    std::vector<std::string> connectTo = {};
  };

  // Fails when the CA bundle cannot be read. The library and the network thread start with the
  // first request.
  static Result<std::unique_ptr<Client>> create(Options options);

  class Engine;
  struct Prepared;
  struct Private {
    explicit Private() = default;
  };
  Client(Private, std::unique_ptr<Prepared> prepared);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the network thread; sends still waiting fail as cancelled.
  ~Client();

  // Blocks until the answer arrives (any status: a 3xx is handed back) or the request fails.
  // When `context` ends first, the transfer is dropped at once and its error is returned. An
  // answer whose body breaks off after a whole head is handed back with bodyBroken set.
  Result<ClientResponse> send(const Context& context, const ClientRequest& request);

  // No request sent after this returns reuses a connection opened before it; connections
  // in use by running transfers close when those finish.
  void closeIdleConnections();

 private:
  Result<Engine*> engine();

  std::mutex mu_;  // guards the start of the engine
  std::unique_ptr<Prepared> prepared_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace keln::http
