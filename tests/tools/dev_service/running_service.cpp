/*
 * Starts the development service inside the test process: an HTTPS listener for the public host
 * names and a plain HTTP one for control, both working on the same World. The constructor goes
 * from CA to certificate, world, listeners and client, because each later step uses something made
 * before it. The request helpers all end in call(), which turns a response or a failure into an
 * Answer.
 */
#include "tests/tools/dev_service/running_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base/encoding.h"
#include "core/crypto/random.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "tests/support/eventually.h"
#include "tools/dev-service/certificate_authority.h"
#include "tools/dev-service/control_api.h"
#include "tools/dev-service/front_door.h"
#include "tools/dev-service/identity_api.h"

namespace keln::testing {
namespace {

// Used for both the certificate and the client's routing, so a new host name has to be added here
// to be reachable. unknown.keln.test is listed so that a request for it arrives at the listener
// instead of failing at name lookup.
const std::vector<std::string> hostNames{"keln.test",          "www.keln.test",         "api.keln.test",
                                         "identity.keln.test", "securetoken.keln.test", "auth.keln.test",
                                         "unknown.keln.test"};

std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// A failed transfer is recorded as a test failure and gives status 0. An HTTP error status is an
// ordinary answer, left for the test to judge.
Answer toAnswer(Result<http::ClientResponse> response) {
  if (!response) {
    ADD_FAILURE() << "request failed: " << response.error().text;
    return {};
  }
  Answer answer{.status = response->status, .json = nullptr, .body = response->body, .headers = response->headers};
  if (auto decoded = decodeJson(response->body)) answer.json = std::move(*decoded);
  return answer;
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  // Eight random bytes make 16 hex digits, which keeps test processes running side by side out of
  // each other's folders.
  path_ = std::filesystem::temp_directory_path() / ("keln-dev-service-test-" + hexEncode(randomBytes(8).value_or("x")));
  std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RunningService::RunningService() {
  auto authority = dev::createAuthority("Test Development CA");
  EXPECT_TRUE(authority.has_value());
  auto certificate = dev::issueServerCertificate(*authority, hostNames);
  EXPECT_TRUE(certificate.has_value());
  caBundle_ = (folder_.path() / "ca.pem").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // client is told to read it.
  std::ofstream(caBundle_) << authority->certificatePem;

  // Must be set before the listeners start, because their handlers use world_ for each request.
  world_ = std::move(dev::World::create(std::nullopt).value());
  http::ServerOptions tls;
  tls.tls = http::TlsConfig{certificate->certificatePem, certificate->privateKeyPem};
  https_ = std::move(http::Server::listen("127.0.0.1", 0, tls, [this](http::Request& request) {
                       return dev::handleOutsideWorld(*world_, request);
                     }).value());
  control_ = std::move(http::Server::listen("127.0.0.1", 0, {}, [this](http::Request& request) {
                         return dev::handleControl(*world_, request);
                       }).value());
  http::Client::Options options{.caBundle = caBundle_};
  for (const auto& name : hostNames) options.connectTo.push_back(name + ":443:127.0.0.1:" + portOf(https_->address()));
  client_ = std::move(http::Client::create(options).value());
}

RunningService::~RunningService() {
  // The client goes first, then the listeners, all while world_ still exists: members are
  // destroyed only after this body, and handlers may need the world until then.
  client_.reset();
  https_->close();
  control_->close();
}

Answer RunningService::call(const std::string& method, const std::string& url, const std::string& body,
                            const http::Headers& headers) {
  // The time limit makes a hanging service a recorded failure instead of a test that never ends.
  http::ClientRequest request{.method = method, .url = url, .headers = headers, .body = body};
  return toAnswer(client_->send(Context::background().withTimeout(keln::testing::patience), request));
}

Answer RunningService::control(const std::string& method, const std::string& path, const nlohmann::json& body) {
  // A null body is sent as an empty one, not as the text "null".
  return call(method, "http://" + control_->address() + path, body.is_null() ? "" : toJson(body));
}

Answer RunningService::controlRaw(const std::string& method, const std::string& path, const std::string& body) {
  // Sends the text as it is, so a test can send what is not valid JSON.
  return call(method, "http://" + control_->address() + path, body);
}

Answer RunningService::identity(const std::string& operation, const nlohmann::json& body) {
  http::Headers headers;
  headers.set("Content-Type", "application/json");
  return call("POST",
              "https://identity.keln.test/v1/accounts:" + operation + "?key=" + std::string(dev::developmentWebApiKey),
              toJson(body), headers);
}

Answer RunningService::backend(const std::string& method, const std::string& path, const std::string& idToken,
                               const nlohmann::json& body, const std::string& deviceId) {
  http::Headers headers;
  if (!idToken.empty()) headers.set("Authorization", "Bearer " + idToken);
  headers.set("X-KELN-Device-Id", deviceId);
  headers.set("X-KELN-Client-Platform", "macos_wireguard");
  headers.set("Accept", "application/json");
  headers.set("Content-Type", "application/json");
  return call(method, "https://api.keln.test" + path, body.is_null() ? "" : toJson(body), headers);
}

std::string RunningService::demoIdToken() {
  // Works while the demo account keeps its seeded password. After a reset a failure is recorded,
  // and an error answer without an ID token gives "".
  const auto answer = identity("signInWithPassword", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  return answer.json.value("idToken", "");
}

}  // namespace keln::testing
