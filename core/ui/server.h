#pragma once

#include <memory>
#include <string>

#include "core/base/embedded_tree.h"
#include "core/base/error.h"
#include "core/bridge/edition.h"
#include "core/http/server.h"
#include "core/interfaces/controller.h"

namespace keln::ui {

// The running local UI server.
struct Server {
  std::unique_ptr<http::Server> HTTP;
  std::string URL;  // "http://127.0.0.1:PORT/TOKEN/"
};

struct ServerSettings {
  std::string websiteOrigin;            // where the analytics relay page lives
  const EmbeddedTree* files = nullptr;  // the front end; the built-in tree when null
  bridge::Edition edition = bridge::Edition::Mac;
};

// Listens on a fresh loopback port under a fresh secret path and starts serving.
Result<Server> Start(Controller& controller, const ServerSettings& settings);

}  // namespace keln::ui
