/*
 * Times process starts on the steady clock and condenses the samples into median, minimum and 90th
 * percentile. One path plays the host over the child's pipes until its "ready" request arrives;
 * the other only waits for the program to end. Both read the clock before spawning and turn an
 * unexpected exit status into an error, so a failed run yields no sample.
 */
#include "bench/host/startup_timing.h"

#include <algorithm>

#include "bench/host/core_child.h"
#include "bench/host/stand_in_host.h"

namespace keln::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto exitWait = std::chrono::seconds(10);

double milliseconds(Nanoseconds duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

}  // namespace

Result<CoreStart> timeCoreStart(const std::string& core) {
  const auto spawned = Clock::now();
  auto child = CoreChild::start(core, {"--native-stdio"});
  if (!child) return std::unexpected(child.error());
  StandInHost host;
  CoreStart timing;
  while (auto line = (*child)->nextLine()) {
    const auto arrived = Clock::now() - spawned;
    // Zero stands for "not seen yet", so later lines leave the first arrival alone.
    if (timing.firstRequest == Nanoseconds::zero()) timing.firstRequest = arrived;
    auto answer = host.respond(*line);
    if (!answer) return fail("not a request: " + *line);
    if (!host.url().empty()) {
      timing.ready = arrived;
      break;
    }
    // A failed write leaves ready at zero; the checks after the loop then report the exit status
    // or the missing "ready".
    if (!(*child)->answer(*answer)) break;
  }
  (*child)->closeInput();  // before answering "ready": the core leaves without serving anything
  const auto status = (*child)->waitExit(exitWait);
  if (!status) return fail("the core did not exit after its input closed");
  if (*status != 0) return fail("the core exited with " + std::to_string(*status));
  if (timing.ready == Nanoseconds::zero()) return fail("the core ended before \"ready\"");
  return timing;
}

Result<Nanoseconds> timeSpawnToExit(const std::string& program, int status) {
  const auto spawned = Clock::now();
  auto ended = runToEnd(program);
  const auto took = Clock::now() - spawned;
  if (!ended) return std::unexpected(ended.error());
  if (*ended != status) return fail(program + " exited with " + std::to_string(*ended));
  return took;
}

Spread spreadOf(std::vector<Nanoseconds> samples) {
  // Without this, size() - 1 would wrap round and front() would have nothing to read.
  if (samples.empty()) return {};
  std::ranges::sort(samples);
  const auto at = [&](double fraction) {
    // Adding 0.5 rounds to the nearest rank: for ten samples 0.9 * 9 + 0.5 = 8.6, so index 8, the
    // ninth smallest.
    return milliseconds(samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5)]);
  };
  const auto middle = samples.size() / 2;
  const double median = samples.size() % 2 == 1
                            ? milliseconds(samples[middle])
                            : (milliseconds(samples[middle - 1]) + milliseconds(samples[middle])) / 2;
  return {median, milliseconds(samples.front()), at(0.9)};
}

}  // namespace keln::bench
