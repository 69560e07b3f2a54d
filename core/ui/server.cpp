#include "core/ui/server.h"

#include <atomic>

#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/ui/handler.h"

namespace keln::ui {

Result<Server> Start(Controller& controller, const ServerSettings& settings) {
  http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(5);
  options.idleTimeout = std::chrono::seconds(30);
  options.maxHeaderBytes = 8192;
  options.maxBodyBytes = 65536;  // an action's parameters must end within this
  options.bodyStallTimeout = std::chrono::seconds(30);
  const std::string analyticsRelayUrl = settings.websiteOrigin + "/windows/analytics/";
  options.answerHeaders = securityHeaders(analyticsRelayUrl);
  // Reads only take the state's lock for a copy; actions may wait minutes and go to workers.
  options.answerInline = [](const http::Request& request) {
    return request.method == "GET" || request.method == "HEAD";
  };

  // The handler needs the listener's address, so it is put in place right after listening;
  // nothing can be served before that, since the secret path does not exist yet.
  auto handler = std::make_shared<std::atomic<std::shared_ptr<const Handler>>>();
  auto listening =
      http::Server::listen("127.0.0.1", 0, options, [handler, headers = options.answerHeaders](http::Request& request) {
        if (const auto current = handler->load()) return current->serve(request);
        auto notYet = http::textResponse(404, "404 page not found");
        for (const auto& field : headers.fields()) notYet.headers.set(field.name, field.value);
        return notYet;
      });
  if (!listening) return errorOf(listening);
  Server server;
  server.HTTP = std::move(*listening);

  auto token = randomBytes(32);
  if (!token) {
    server.HTTP->close();
    return errorOf(token);
  }
  const std::string address = server.HTTP->address();
  const std::string prefix = "/" + hexEncode(*token) + "/";
  server.URL = "http://" + address + prefix;
  handler->store(std::make_shared<const Handler>(controller,
                                                 Handler::Config{address, prefix, analyticsRelayUrl, settings.edition},
                                                 settings.files ? *settings.files : embedded::web()));
  return server;
}

}  // namespace keln::ui
