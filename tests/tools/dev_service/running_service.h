#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http/client.h"
#include "core/http/server.h"
#include "tools/dev-service/world.h"

namespace keln::testing {

// A folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Answer {
  int status = 0;
  nlohmann::json json;  // null when the body is not JSON
  std::string body;
  http::Headers headers;
};

// The development service's two listeners on system-chosen ports, its CA trusted by a client
// that reaches every development host name through the HTTPS listener.
class RunningService {
 public:
  RunningService();
  ~RunningService();

  dev::World& world() { return *world_; }

  // To "https://<host>/<path>" as the app would call it.
  Answer call(const std::string& method, const std::string& url, const std::string& body = "",
              const http::Headers& headers = {});
  Answer control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  Answer controlRaw(const std::string& method, const std::string& path, const std::string& body);

  // Identity calls with the development Web API key.
  Answer identity(const std::string& operation, const nlohmann::json& body);
  // A backend call with the app's headers; an empty token sends no Authorization.
  Answer backend(const std::string& method, const std::string& path, const std::string& idToken,
                 const nlohmann::json& body = nullptr, const std::string& deviceId = "device-a");
  // Signs the seeded demo account in; its ID token.
  std::string demoIdToken();

  const std::string& caBundle() const { return caBundle_; }
  // The client behind call(), for answers that are not whole.
  http::Client& client() { return *client_; }
  std::string httpsAddress() const { return https_->address(); }

 private:
  TemporaryFolder folder_;
  std::string caBundle_;
  std::unique_ptr<dev::World> world_;
  std::unique_ptr<http::Server> https_;
  std::unique_ptr<http::Server> control_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace keln::testing
