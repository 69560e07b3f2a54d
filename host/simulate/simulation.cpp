/*
 * Connects the simulated desktop, the core launcher and the chosen tunnel to one main queue, then
 * runs its loop until the application terminates. Input lines become queue jobs that act on the
 * simulated application, and effects are written out as they occur. The objects refer to one
 * another, so their order of declaration matters: each is built after what it uses and destroyed
 * before it.
 */
#include "host/simulate/simulation.h"

#include <unistd.h>

#include <cerrno>

#include "host/app_delegate.h"
#include "host/platform/sim/sim_app_platform.h"
#include "host/posix_core_launcher.h"
#include "host/runtime/plain_loop.h"
#include "host/simulate/event_input.h"
#include "host/simulate/tunnel_backend.h"

namespace keln::host {
namespace {

// A write may take only part of the line: if 4 of 10 bytes go out, the next round sends the other
// 6. An interrupted call is repeated, and any other failure drops the rest without a report.
void writeLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The result is a view into the caller's text. Dropping the carriage return lets "quit\r" match
// "quit".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool performUserEvent(SimPlatform& sim, std::string_view event) {
  event = trimmed(event);
  if (event == "close") return sim.application.pressCloseButton(), true;
  if (event == "reopen") return sim.application.reopen(), true;
  // Menu events return what the menu choice returns, while the events around them use the comma
  // operator to report true after a call.
  if (event == "open-keln") return sim.application.chooseStatusMenuItem("Open Keln");
  if (event == "about") return sim.application.chooseMainMenuItem("About Keln");
  if (event == "quit") return sim.application.chooseStatusMenuItem("Disconnect and Quit");
  if (event == "drop") return sim.dropTunnels(), true;
  return false;
}

int runSimulation(const SimulationSettings& settings) {
  RealClock clock;
  MainQueue queue(clock);
  PlainLoop loop(queue);
  SimPlatform sim(
      queue, {.stateFolder = settings.stateFolder, .resourcesFolder = settings.resourcesFolder, .automatic = true});
  sim.effects.sink = [](const std::string& effect) { writeLine(STDERR_FILENO, effect); };
  // This ends loop.run() below; the end of standard input leads here too, through terminate().
  sim.application.onTerminate = [&loop] { loop.quit(); };

  // The real tunnel, when asked for, replaces the simulated extension; the desktop stays simulated.
  TunnelBackend tunnel(queue, sim, settings.tunnelSocket);

  PosixCoreLauncher launcher;
  AppDelegate delegate(queue, simAppPlatform(sim, launcher, tunnel.platform()),
                       {.websiteHosts = settings.websiteHosts});
  // Declared last, so its reader thread is joined before the simulation it refers to is destroyed.
  // Lines read before the launch wait as jobs until the queue runs.
  EventInput events(
      STDIN_FILENO, queue.poster(), [&sim](std::string event) { performUserEvent(sim, event); },
      [&sim] { sim.application.terminate(); });

  sim.application.launch(delegate);
  loop.run();
  return 0;
}

}  // namespace keln::host
