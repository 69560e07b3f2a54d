// keln-core as a real child process: how it is started, what reaches it and what comes back,
// and the ways it ends. The stand-in core relays its pipes to the test.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/posix_core_launcher.h"
#include "tests/host/support/standin_link.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;
using testing::StandinLink;

// How many of this process's descriptors refer to `target` (such as "pipe:[123]").
int descriptorsTo(const std::string& target) {
  // Counts by the text behind each link in /proc/self/fd. Both ends of a pipe have the same text
  // there, so a process holding both would count two.
  int count = 0;
  DIR* listing = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(listing)) {
    char link[512] = {};
    // readlink adds no terminating zero, so the string is built from the returned length. Entries
    // that are not links, such as "." and "..", return -1 and are skipped.
    const auto length = ::readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), link, sizeof link - 1);
    if (length > 0 && std::string(link, static_cast<std::size_t>(length)) == target) ++count;
  }
  ::closedir(listing);
  return count;
}

// What the core reported, gathered from the launcher's threads.
struct Reports {
  // Guards the fields below: the launcher's threads write them while the test thread waits.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<bridge::Request> requests;
  int exits = 0;

  // The handlers keep a pointer to this object, so it has to outlive the core process that calls
  // them.
  CoreEvents events() {
    return {
        .request =
            [this](bridge::Request request) {
              std::lock_guard lock(mu);
              requests.push_back(std::move(request));
              changed.notify_all();
            },
        .exited =
            [this] {
              std::lock_guard lock(mu);
              ++exits;
              changed.notify_all();
            },
    };
  }
  // The condition is tested before the first wait, so a report that came earlier is not missed. It
  // runs with the mutex held and must not lock it again. The result is false if the time runs out
  // first.
  template <class Condition>
  bool waitFor(Condition condition, std::chrono::milliseconds timeout = keln::testing::patience) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return condition(*this); });
  }
};

struct CoreChild : ::testing::Test {
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("KELN_STANDIN_SOCKET", link.socketPath().c_str(), 1);
  }

  void start() {
    auto launched = launcher.launch(KELN_STANDIN_CORE_PATH, reports.events());
    ASSERT_TRUE(launched) << launched.error().description;
    core = std::move(*launched);
    auto hello = link.accept();
    ASSERT_TRUE(hello) << hello.error().text;
    started = *hello;
  }

  StandinLink link;
  Reports reports;
  PosixCoreLauncher launcher{{.exitGrace = 2s}};
  // Declared after reports and link so that it is destroyed before them, while the handlers it
  // calls still have a target.
  std::unique_ptr<CoreProcess> core;
  nlohmann::json started;
};

TEST_F(CoreChild, StartsWithOneArgumentTwoPipesAndTheNullDeviceOnly) {
  // A descriptor of the host's that could be inherited, were the child not limited to three.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_NO_FATAL_FAILURE(start());
  ::close(stray);

  EXPECT_EQ(started["argv"], nlohmann::json({KELN_STANDIN_CORE_PATH, "--native-stdio"}));
  const auto& descriptors = started["descriptors"];
  // Exactly three descriptors: the one opened above without close-on-exec must not show up in the
  // child.
  ASSERT_EQ(descriptors.size(), 3u) << descriptors;
  const auto input = descriptors["0"].get<std::string>();
  const auto output = descriptors["1"].get<std::string>();
  EXPECT_TRUE(input.starts_with("pipe:")) << input;
  EXPECT_TRUE(output.starts_with("pipe:")) << output;
  // The text names the pipe itself, so two different texts mean two pipes rather than the two ends
  // of one.
  EXPECT_NE(input, output);
  EXPECT_EQ(descriptors["2"], "/dev/null");
  // An ignored signal stays ignored across exec. SetUp ignores SIGPIPE in this process, so the
  // launcher has to restore the default for the child.
  EXPECT_FALSE(started["sigpipeIgnored"]);
  // The host holds only its own end of each pipe.
  EXPECT_EQ(descriptorsTo(input), 1);
  EXPECT_EQ(descriptorsTo(output), 1);
}

TEST_F(CoreChild, TheLinuxEditionsCoreIsToldItsEdition) {
  // Replaced before start, as the arguments are used at launch. The edition's two words follow the
  // usual argument.
  launcher = PosixCoreLauncher({.exitGrace = 2s, .arguments = coreArguments(Edition::Linux)});
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(started["argv"], nlohmann::json({KELN_STANDIN_CORE_PATH, "--native-stdio", "--edition", "linux"}));
}

TEST_F(CoreChild, RequestsArriveInOrderHoweverTheyAreWritten) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(link.send(
      "{\"id\":1,\"method\":\"languages\",\"params\":null}\n{\"id\":2,\"method\":\"load\",\"params\":null}\n"));
  ASSERT_TRUE(link.send("{\"id\":3,\"meth"));
  // The pauses make it likely that the pieces arrive in separate reads, so request 3 has to be
  // joined from three of them.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(link.send("od\":\"ready\",\"params\":{\"url\":"));
  std::this_thread::sleep_for(20ms);
  // Completes request 3, then adds a line that is dropped without disturbing its neighbours, and a
  // request that has no params.
  ASSERT_TRUE(link.send("\"x\"}}\nnot json\n{\"id\":4,\"method\":\"hide\"}\n"));
  ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.requests.size() == 4; }));
  std::vector<std::uint64_t> ids;
  // All four requests are in and no more were sent, so the list is read without the lock.
  for (const auto& request : reports.requests) ids.push_back(request.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(reports.requests[2].params, nlohmann::json({{"url", "x"}}));
}

TEST_F(CoreChild, AnswersReachTheCoreAndClosingItsInputEndsIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(core->write("{\"id\":1,\"result\":null}\n"));
  EXPECT_EQ(link.readLine(), "{\"id\":1,\"result\":null}");
  // An answer larger than a pipe holds goes in one piece, while the core reads.
  const std::string large = "{\"id\":2,\"result\":\"" + std::string(1'500'000, 'A') + "\"}\n";
  std::optional<std::string> received;
  // Reads while the test thread writes. With nobody reading, the pipe would fill up and the write
  // of 1.5 million bytes could not finish.
  std::thread reading([&] { received = link.readLine(); });
  EXPECT_TRUE(core->write(large));
  reading.join();
  // readLine leaves off the line feed, hence one character fewer.
  EXPECT_EQ(received, large.substr(0, large.size() - 1));
  core->closeInput();
  EXPECT_TRUE(link.waitInputEnd());
  EXPECT_FALSE(core->write("{\"id\":3,\"result\":null}\n"));
  EXPECT_EQ(reports.exits, 0);
}

TEST_F(CoreChild, TerminatingEndsTheCoreAndItsEndIsReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  core->terminate();
  ASSERT_TRUE(reports.waitFor([](const Reports& r) { return r.exits > 0; }));
  // Writing to a core that has gone fails quietly.
  EXPECT_FALSE(core->write("{\"id\":1,\"result\":null}\n"));
  // Ending a core that has already ended, and then letting go of it, must not report a second
  // exit.
  core->terminate();
  core.reset();
  EXPECT_EQ(reports.exits, 1);
}

TEST_F(CoreChild, ACoreThatEndsByItselfIsReported) {
  ASSERT_NO_FATAL_FAILURE(start());
  link.hangUp();  // the stand-in exits
  EXPECT_TRUE(reports.waitFor([](const Reports& r) { return r.exits == 1; }));
}

TEST_F(CoreChild, ThreeMegabytesWithoutALineFeedEndTheCore) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Sends from its own thread, so the test can wait for the exit even while the sending is held up
  // by full buffers.
  std::jthread writer([this] { link.send(std::string(3'000'000, 'x')); });
  EXPECT_TRUE(reports.waitFor([](const Reports& r) { return r.exits == 1; }));
  writer.join();  // the stand-in's end stops the sending
  EXPECT_TRUE(reports.requests.empty());
}

TEST_F(CoreChild, LettingGoOfTheProcessEndsTheCore) {
  ASSERT_NO_FATAL_FAILURE(start());
  core.reset();
  // Checked without waiting: reset may return only after the core's end has been reported.
  EXPECT_EQ(reports.exits, 1);
  EXPECT_TRUE(link.waitInputEnd());
}

TEST_F(CoreChild, AFileThatCannotRunDoesNotStart) {
  const auto plain = link.folder() / "keln-core";
  std::ofstream(plain) << "not a program";
  ::chmod(plain.c_str(), 0644);
  const auto refused = launcher.launch(plain, reports.events());
  ASSERT_FALSE(refused);
  // Without execute permission the exec fails in the child, yet the error has to come back as the
  // result of launch. No process ran, so exited must stay uncalled for both files.
  EXPECT_EQ(refused.error().code, EACCES);
  EXPECT_FALSE(launcher.launch(link.folder() / "missing", reports.events()));
  EXPECT_EQ(reports.exits, 0);
}

}  // namespace
}  // namespace keln::host
