// keln-tunneld: the privileged helper that keeps Keln's saved tunnel configurations and runs
// its WireGuard tunnel, served to Keln over a Unix socket. See README.md.

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tunnel/daemon/manager_store.h"
#include "tunnel/daemon/options.h"
#include "tunnel/daemon/service.h"
#include "tunnel/daemon/socket_folder.h"
#include "tunnel/daemon/socket_server.h"
#include "tunnel/daemon/tunnel_controller.h"
#include "tunnel/dataplane/data_plane.h"

namespace {

using namespace keln::tunnel;

int fatal(const std::string& text) {
  std::cerr << "keln-tunneld: " << text << std::endl;
  return 1;
}

// Blocked in every thread (they inherit the mask), so only the main thread's sigwait sees them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int run(const DaemonOptions& options) {
  // Before anything is touched: a helper already running on this socket is left alone.
  auto folder = SocketFolder::open(options.socketPath);
  if (!folder) return fatal(folder.error().text);
  auto instance = folder->lock();
  if (!instance) return fatal(instance.error().text);
  auto store = ManagerStore::open(options.statePath);
  if (!store) return fatal(store.error().text);
  // Whatever can fail is done before the data plane is touched: a start that fails after it
  // would take down, on its way out, a kill switch a killed run left.
  auto listenFd = folder->listen(options.allowed);
  if (!listenFd) return fatal(listenFd.error().text);
  DataPlane dataPlane(options.dataPlane);
  // An earlier run that was killed may have left its interface and rules, which go, and its
  // kill switch, which stays until the tunnel is started or stopped.
  dataPlane.removeLeftovers();

  // Events flow only while the socket is open; the controller outlives it.
  std::atomic<SocketServer*> server = nullptr;
  TunnelController controller(dataPlane, [&server](const std::string& manager, const SessionState& state) {
    if (auto* open = server.load()) open->publish(encodeStatusEvent(manager, state));
  });
  Service service(*store, controller, options.providerIdentifier);
  SocketServer listening(std::move(*folder), *listenFd, options.allowed, service);
  server = &listening;

  std::cout << "ready" << std::endl;
  const sigset_t signals = stopSignals();
  int received = 0;
  sigwait(&signals, &received);
  listening.close();
  server = nullptr;
  controller.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto options = parseDaemonOptions(arguments);
  if (!options) {
    std::cerr << "keln-tunneld: " << options.error().text << "\n" << usage;
    return 2;
  }
  return run(*options);
}
