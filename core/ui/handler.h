#pragma once

#include <string>

#include "core/base/embedded_tree.h"
#include "core/bridge/edition.h"
#include "core/http/types.h"
#include "core/interfaces/controller.h"

namespace keln::ui {

// Answers every request of the local UI server. Holds nothing but what it is built with.
class Handler {
 public:
  struct Config {
    std::string address;                             // "127.0.0.1:PORT": the only Host accepted
    std::string prefix;                              // "/TOKEN/": every served path starts with it
    std::string analyticsRelayUrl;                   // the one frame the page may load
    bridge::Edition edition = bridge::Edition::Mac;  // whose system the page speaks of
  };

  Handler(Controller& controller, Config config, const EmbeddedTree& files);

  http::Response serve(http::Request& request) const;

 private:
  http::Response route(http::Request& request) const;
  http::Response action(http::Request& request, std::string_view name) const;
  http::Response page(const http::Request& request) const;
  http::Response staticFile(http::Request& request, std::string_view rest) const;
  http::Response localesScript() const;
  http::Response stateJson() const;

  Controller& controller_;
  const Config config_;
  const http::Headers securityHeaders_;
  const EmbeddedTree& files_;
};

// The fields every answer of the local UI server carries, the server's own refusals included.
http::Headers securityHeaders(std::string_view analyticsRelayUrl);

}  // namespace keln::ui
