// keln-dev-service: the backend API, the identity service and the website of a development
// world on loopback, plus a control API for tests. Never shipped.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/http/server.h"
#include "tools/dev-service/certificate_authority.h"
#include "tools/dev-service/control_api.h"
#include "tools/dev-service/front_door.h"
#include "tools/dev-service/options.h"
#include "tools/dev-service/world.h"

namespace {

using namespace keln;

// Both listeners bind to this address, so other machines cannot connect to the service.
constexpr std::string_view loopback = "127.0.0.1";

// One certificate covers these names. A host name added to the development world must be added
// here too, or TLS clients that check the name will refuse it.
const std::vector<std::string> serverNames{
    "keln.test",      "www.keln.test", "api.keln.test", "identity.keln.test", "securetoken.keln.test",
    "auth.keln.test", "localhost",     "127.0.0.1"};

std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

int fatal(const std::string& text) {
  std::cerr << "keln-dev-service: " << text << "\n";
  return 1;
}

// Blocked in every thread (they inherit the mask), so only the main thread's sigwait sees them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

http::ServerOptions serviceLimits() {
  using namespace std::chrono_literals;
  return http::ServerOptions{.readHeaderTimeout = 10s,
                             .readTimeout = 60s,
                             .idleTimeout = 90s,
                             .maxHeaderBytes = 64 * 1024,
                             .maxBodyBytes = 1 << 20};
}

int run(const dev::Options& options) {
  auto authority = dev::loadOrCreateAuthority(options.dataDir);
  if (!authority) return fatal(authority.error().text);
  auto certificate = dev::issueServerCertificate(*authority, serverNames);
  if (!certificate) return fatal(certificate.error().text);
  auto world = dev::World::create(options.stateFile);
  if (!world) return fatal(world.error().text);
  // The request handlers hold this reference. world is declared before both servers, so it is
  // destroyed after them and outlives the handlers.
  dev::World& shared = **world;
  // parseOptions has already passed these options through ServerPeer::create, hence no check here.
  // This is set before either listener starts, so no request can draw an address from the built-in
  // range first.
  if (options.serverPeer) shared.useServerPeer(*dev::ServerPeer::create(*options.serverPeer));

  auto httpsOptions = serviceLimits();
  // The server's own certificate comes first and its issuer second, the order in which TLS
  // presents a chain.
  httpsOptions.tls =
      http::TlsConfig{certificate->certificatePem + authority->certificatePem, certificate->privateKeyPem};
  auto https = http::Server::listen(loopback, options.port, httpsOptions, [&shared](http::Request& request) {
    return dev::handleOutsideWorld(shared, request);
  });
  if (!https) return fatal(https.error().text);
  auto control =
      http::Server::listen(loopback, options.controlPort, serviceLimits(),
                           [&shared](http::Request& request) { return dev::handleControl(shared, request); });
  if (!control) return fatal(control.error().text);

  // Printed only once both listeners are up, HTTPS port first; std::endl flushes, so a process
  // reading through a pipe sees the line at once.
  std::cout << "ready " << portOf((*https)->address()) << " " << portOf((*control)->address()) << std::endl;

  const sigset_t signals = stopSignals();
  int received = 0;
  sigwait(&signals, &received);
  (*control)->close();
  (*https)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = stopSignals();
  // Must come before run starts the servers and their threads. A signal that arrives during
  // start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = keln::dev::parseOptions(arguments);
  if (!options) {
    std::cerr << "keln-dev-service: " << options.error().text << "\n" << keln::dev::usage;
    // Exit status 2 marks a bad command line; a failed start in run gives 1.
    return 2;
  }
  return run(*options);
}
