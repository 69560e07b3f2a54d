// keln-bench-host: the host's side of keln-core's pipes for the benchmarks.
//
//   keln-bench-host startup CORE RUNS
//       times RUNS starts of CORE (spawn to its first request and to "ready") interleaved with
//       RUNS spawns of /bin/true and of CORE without arguments, which it refuses (spawn to
//       exit); prints the median, minimum and 90th percentile of each in milliseconds.
//   keln-bench-host serve CORE [LANGUAGE]
//       starts CORE and answers it as a healthy host with a working tunnel; prints
//       "ready pid=PID url=URL" once the page is up, and on SIGTERM or SIGINT closes the
//       core's input as the host does when it exits, waits for the core and prints the
//       requests it answered and the core's exit status.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/host/core_child.h"
#include "bench/host/stand_in_host.h"
#include "bench/host/startup_timing.h"

namespace keln::bench {
namespace {

constexpr int usageError = 2;
constexpr int refusedCommandLine = 2;  // keln-core's status for a command line it does not take
constexpr auto exitWait = std::chrono::seconds(10);

int usage() {
  std::cerr << "usage: keln-bench-host startup CORE RUNS\n"
               "       keln-bench-host serve CORE [LANGUAGE]\n";
  return usageError;
}

void printSpread(std::string_view name, const Spread& spread) {
  std::printf("%.*s median=%.3f min=%.3f p90=%.3f\n", static_cast<int>(name.size()), name.data(), spread.medianMs,
              spread.minMs, spread.p90Ms);
}

int startup(const std::string& core, int runs) {
  std::vector<Nanoseconds> firstRequest, ready, spawnToExit, refusedToExit;
  for (int run = 0; run < runs; ++run) {
    // Interleaved, so a change in the machine's load touches both alike.
    auto start = timeCoreStart(core);
    if (!start) {
      std::cerr << "keln-core start " << run + 1 << ": " << start.error().text << "\n";
      return 1;
    }
    auto spawn = timeSpawnToExit("/bin/true");
    if (!spawn) {
      std::cerr << "/bin/true: " << spawn.error().text << "\n";
      return 1;
    }
    // Without arguments the core stops at its command line: loading, static initialisers, exit.
    auto refused = timeSpawnToExit(core, refusedCommandLine);
    if (!refused) {
      std::cerr << "keln-core without arguments: " << refused.error().text << "\n";
      return 1;
    }
    firstRequest.push_back(start->firstRequest);
    ready.push_back(start->ready);
    spawnToExit.push_back(*spawn);
    refusedToExit.push_back(*refused);
  }
  std::printf("runs %d\n", runs);
  printSpread("core_first_request_ms", spreadOf(firstRequest));
  printSpread("core_ready_ms", spreadOf(ready));
  printSpread("true_exit_ms", spreadOf(spawnToExit));
  printSpread("core_refused_exit_ms", spreadOf(refusedToExit));
  return 0;
}

int serve(const std::string& core, const std::string& language) {
  // Blocked before any thread exists, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto child = CoreChild::start(core, {"--native-stdio"});
  if (!child) {
    std::cerr << child.error().text << "\n";
    return 1;
  }
  StandInHost host(nlohmann::json::array({language}));
  auto url = host.startUp(**child);
  if (!url) {
    std::cerr << url.error().text << "\n";
    return 1;
  }
  std::printf("ready pid=%d url=%s\n", static_cast<int>((*child)->pid()), url->c_str());
  std::fflush(stdout);
  std::thread answering([&] { host.serve(**child); });

  int signal = 0;
  sigwait(&stop, &signal);
  const bool endedByItself = signal == SIGCHLD;
  (*child)->closeInput();
  auto status = (*child)->waitExit(exitWait);
  if (!status) {
    ::kill((*child)->pid(), SIGKILL);
    status = (*child)->waitExit(exitWait);
  }
  answering.join();

  std::printf("requests");
  for (const auto& [method, count] : host.counts())
    std::printf(" %s=%llu", method.c_str(), static_cast<unsigned long long>(count));
  std::printf("\nexit status=%d%s\n", status.value_or(-1), endedByItself ? " by-itself" : "");
  return endedByItself || status != 0 ? 1 : 0;
}

std::optional<int> positive(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace
}  // namespace keln::bench

int main(int argc, char** argv) {
  using namespace keln::bench;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "startup") {
    const auto runs = positive(args[2]);
    return runs ? startup(args[1], *runs) : usage();
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == "serve") {
    return serve(args[1], args.size() == 3 ? args[2] : "en-US");
  }
  return usage();
}
