// The host with a real core process on the real clock: requests read on the reader's thread are
// answered on the main queue, and quitting ends the core.
#include <stdlib.h>

#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/app_delegate.h"
#include "host/platform/sim/sim_app_platform.h"
#include "host/posix_core_launcher.h"
#include "host/runtime/plain_loop.h"
#include "tests/host/support/standin_link.h"
#include "tests/support/eventually.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

TEST(HostWithARealCore, AnswersOnTheMainQueueAndEndsTheCoreWhenItQuits) {
  // The core may be gone while either side still writes; the write should then fail rather than
  // the signal end the test.
  std::signal(SIGPIPE, SIG_IGN);
  testing::StandinLink link;
  ::setenv("KELN_STANDIN_SOCKET", link.socketPath().c_str(), 1);
  const auto resources = link.folder() / "Resources";
  std::filesystem::create_directories(resources);
  std::filesystem::create_symlink(KELN_STANDIN_CORE_PATH, resources / "keln-core");

  RealClock clock;
  MainQueue queue(clock);
  PlainLoop loop(queue);
  // The queue, the loop and the simulated platform are declared before the app that uses them.
  // Locals are destroyed in reverse, so the app goes first.
  SimPlatform sim(queue, {.resourcesFolder = resources, .automatic = true});
  sim.languages.languages = {"de-DE"};
  bool timedOut = false;
  sim.application.onTerminate = [&loop] { loop.quit(); };
  // Turns a hang into a failed check: the loop is left after the waiting limit and timedOut tells
  // this apart from a proper end.
  queue.postAfter(keln::testing::patience, [&] {
    timedOut = true;
    loop.quit();
  });
  PosixCoreLauncher launcher;
  AppDelegate app(queue, simAppPlatform(sim, launcher), {.websiteHosts = {"keln.net", "www.keln.net"}});

  // The core's side: many requests at once from its own thread, then "quit".
  std::vector<std::string> answers;
  // This flag and answers are written on the core's thread and read after join, which orders the
  // accesses without a lock.
  bool inputEnded = false;
  std::thread core([&] {
    if (!link.accept()) return;
    std::string requests;
    for (int id = 1; id <= 50; ++id) {
      // Odd ids ask for languages and even ones for recovery, so a list and a null alternate and a
      // swapped answer would show.
      requests += "{\"id\":" + std::to_string(id) + ",\"method\":\"" + (id % 2 ? "languages" : "recovery") +
                  "\",\"params\":null}\n";
    }
    link.send(requests);
    for (int i = 0; i < 50; ++i) {
      if (auto line = link.readLine()) answers.push_back(std::move(*line));
    }
    // Sent only after 50 reads, so its answer is the last, at index 50.
    link.send("{\"id\":51,\"method\":\"quit\",\"params\":null}\n");
    if (auto line = link.readLine()) answers.push_back(std::move(*line));
    inputEnded = link.waitInputEnd();
  });

  sim.application.launch(app);
  // Holds the main thread here, running the queue's jobs, until onTerminate or the time limit
  // quits the loop.
  loop.run();
  core.join();

  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_TRUE(inputEnded);
  ASSERT_EQ(answers.size(), 51u);
  EXPECT_EQ(answers[0], R"({"id":1,"result":["de-DE"]})");
  EXPECT_EQ(answers[1], R"({"id":2,"result":null})");
  EXPECT_EQ(answers[50], R"({"id":51,"result":null})");
  EXPECT_TRUE(sim.alerts.presented().empty());
}

}  // namespace
}  // namespace keln::host
