// Keln itself, `Keln --simulate` from the development bundle, with the real keln-core and
// keln-dev-service: the user signs in and connects through the page's routes, the tunnel drops
// and comes back, the host's menu quits, and the next run finds the session. Then the faults of
// the two processes and of the disk under them: Keln killed, the core crashing, a full disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/e2e/dev_service.h"
#include "tests/host/support/keln_run.h"
#include "tests/support/ui_page.h"

namespace keln::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string program = KELN_DEV_BUNDLE "/Contents/MacOS/Keln";
const std::string keychainText = "Could not access macOS Keychain. Unlock your login keychain and try again.";
const std::string stoppedText = "The Keln background process stopped. Reopen Keln to continue.";

// The exit status of this process's child `pid` (a negated signal number when a signal ended
// it), or nothing after `timeout`.
std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds timeout = patience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::ranges::sort(pids);
  return pids;
}

std::optional<std::string> fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class KelnJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-journey-XXXXXX").string();
    state = ::mkdtemp(pattern.data());
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error().text;
    service = std::move(*started);
  }

  void TearDown() override {
    keln.reset();
    std::error_code ignored;
    std::filesystem::remove_all(state, ignored);
  }

  // Starts Keln and waits for the core's page.
  void launch() {
    auto run = KelnRun::start(program, state);
    ASSERT_TRUE(run) << run.error().text;
    keln = std::move(*run);
    const auto loaded = keln->waitFor("load");
    ASSERT_TRUE(loaded) << json(keln->effects()).dump();
    page = UiPage::fromUrl((*loaded)["url"]);
    ASSERT_FALSE(page.address.empty()) << *loaded;
  }

  int act(const std::string& name, const json& params = json::object()) {
    const auto response = page.action(name, params);
    EXPECT_TRUE(response) << name;
    EXPECT_EQ(response ? response->status : 0, 200) << name << ": " << (response ? response->body : "");
    return response ? response->status : 0;
  }

  // Polls the page's state until `ready` holds; the last state read either way.
  json waitState(const std::function<bool(const json&)>& ready, std::chrono::milliseconds timeout = patience) {
    return page.waitState(ready, timeout);
  }

  void signIn() {
    ASSERT_EQ(act("login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}), 200);
    ASSERT_EQ(page.state()["authenticated"], true);
  }

  // Keln's one child, keln-core.
  std::optional<pid_t> theCore() const {
    const auto children = childrenOf(keln->pid());
    EXPECT_EQ(children.size(), 1u);
    if (children.size() != 1) return std::nullopt;
    return children.front();
  }

  std::vector<std::string> alerts() const {
    std::vector<std::string> texts;
    for (const auto& effect : keln->effects()) {
      if (isEffect(effect, "alert")) texts.push_back(effect.value("text", ""));
    }
    return texts;
  }

  // Where in the effects the tunnel reached `status`, from `from` on.
  std::optional<std::size_t> tunnelReached(std::string_view status, std::size_t from = 0) {
    const auto found = keln->waitFor(
        [status](const json& effect) { return isEffect(effect, "tunnel") && effect["status"] == status; }, from);
    if (!found) return std::nullopt;
    const auto effects = keln->effects();
    for (auto i = from; i < effects.size(); ++i) {
      if (effects[i] == *found) return i;
    }
    return std::nullopt;
  }

  std::filesystem::path state;
  std::unique_ptr<DevService> service;
  std::unique_ptr<KelnRun> keln;
  UiPage page;
};

TEST_F(KelnJourney, SignInConnectRecoverQuitAndComeBack) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_EQ(act("login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}}), 200);
  ASSERT_EQ(page.state()["authenticated"], true);

  // Connect: the host activates the extension, saves the configuration and starts the tunnel.
  ASSERT_EQ(act("settings", {{"location", "nl-ams"}}), 200);
  ASSERT_EQ(act("connect"), 200);
  auto current = waitState([](const json& s) { return s["status"] == "connected" && s["tunnel"]["rx"] > 0; });
  ASSERT_EQ(current["status"], "connected") << current.dump();
  EXPECT_EQ(current["tunnel"]["location"], "nl-ams");
  EXPECT_GT(current["tunnel"]["rx"].get<std::uint64_t>(), 0u);
  const auto firstStart = current["tunnel"]["started"];

  // The tunnel drops by itself; the host starts it again at the core's next status poll.
  const auto beforeDrop = keln->count();
  ASSERT_TRUE(keln->event("drop"));
  const auto dropped = tunnelReached("disconnected", beforeDrop);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(tunnelReached("connected", *dropped));
  current =
      waitState([&](const json& s) { return s["status"] == "connected" && s["tunnel"]["started"] != firstStart; });
  EXPECT_EQ(current["status"], "connected") << current.dump();
  EXPECT_NE(current["tunnel"]["started"], firstStart);

  // "Disconnect and Quit" in the host's menu: the tunnel goes down before the application ends.
  const auto beforeQuit = keln->count();
  ASSERT_TRUE(keln->event("quit"));
  EXPECT_EQ(keln->waitExit(), 0);
  const auto down = tunnelReached("disconnected", beforeQuit);
  const auto ended = keln->waitFor("terminate", beforeQuit, 0ms);
  ASSERT_TRUE(down);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(isEffect(keln->effects().back(), "terminate"));
  EXPECT_FALSE(keln->waitFor("alert", 0, 0ms));

  // The next run finds the session in the keychain and the saved configuration.
  ASSERT_NO_FATAL_FAILURE(launch());
  current = waitState([](const json& s) { return s["authenticated"] == true && !s["locations"].empty(); });
  EXPECT_EQ(current["authenticated"], true);
  EXPECT_EQ(current["email"], "demo@keln.test");
  EXPECT_EQ(current["preferences"]["location"], "nl-ams");
  EXPECT_EQ(current["tunnel"]["running"], false);

  // The page's own quit: the core asks, the host answers and ends.
  ASSERT_EQ(act("quit"), 200);
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_FALSE(keln->waitFor("alert", 0, 0ms));
}

// Keln killed outright: its core, handed to this process, reads the end of its input, closes its
// page and exits 0, and nothing that either started is left running.
TEST_F(KelnJourney, AKilledHostLeavesNothingRunning) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << ::strerror(errno);
  const auto before = sorted(childrenOf(::getpid()));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto core = theCore();
  ASSERT_TRUE(core);

  ASSERT_EQ(::kill(keln->pid(), SIGKILL), 0);
  EXPECT_EQ(keln->waitExit(), -SIGKILL);
  EXPECT_EQ(waitChild(*core), 0);
  EXPECT_TRUE(page.state().is_null()) << "the page is still served";
  EXPECT_EQ(sorted(childrenOf(::getpid())), before);
}

// The core ending by a signal: Keln says so once, keeps serving the user and quits cleanly, and
// the session stored before the crash is there at the next start.
class KelnWhenItsCoreCrashes : public KelnJourney, public ::testing::WithParamInterface<int> {};

TEST_P(KelnWhenItsCoreCrashes, ShowsTheStopAlertAndStaysForTheUser) {
  // The crash is meant: no core dump of it (the core inherits the limit through Keln).
  rlimit dumps{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &dumps), 0);
  dumps.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &dumps), 0);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto core = theCore();
  ASSERT_TRUE(core);
  const auto mark = keln->count();
  ASSERT_EQ(::kill(*core, GetParam()), 0);
  const auto alert = keln->waitFor("alert", mark);
  ASSERT_TRUE(alert) << json(keln->effects()).dump();
  EXPECT_EQ((*alert)["text"], stoppedText);
  EXPECT_TRUE(childrenOf(keln->pid()).empty());

  const auto beforeAbout = keln->count();
  ASSERT_TRUE(keln->event("about"));
  EXPECT_TRUE(keln->waitFor("about", beforeAbout));
  ASSERT_TRUE(keln->event("quit"));
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_EQ(alerts(), std::vector<std::string>{stoppedText});

  ASSERT_NO_FATAL_FAILURE(launch());
  const auto current = waitState([](const json& s) { return s["authenticated"] == true; });
  EXPECT_EQ(current["email"], "demo@keln.test") << current.dump();
  EXPECT_EQ(act("quit"), 200);
  EXPECT_EQ(keln->waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, KelnWhenItsCoreCrashes, ::testing::Values(SIGKILL, SIGSEGV),
                         [](const auto& signal) { return std::string(::sigabbrev_np(signal.param)); });

// A save that meets a full disk, then the same save once there is room again.
struct SaveOnAFullDisk {
  std::string name;
  std::string first;  // an action that sets the scene once signed in, when named
  std::string action;
  json params;
  std::string shown;  // where the page's state shows what the action changes
  json before;
  json after;
};
void PrintTo(const SaveOnAFullDisk& save, std::ostream* out) { *out << save.name; }

// The state folder, where the simulated keychain keeps its file, on a small file system of its own
// in a private mount namespace, so that it can be filled.
class KelnOnAFullDisk : public KelnJourney, public ::testing::WithParamInterface<SaveOnAFullDisk> {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << ::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << ::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(KelnJourney::SetUp());
    ASSERT_EQ(::mount("keln-state", state.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700"), 0)
        << ::strerror(errno);
    mounted = true;
    service->must("POST", "/accounts", {{"email", "second@keln.test"}, {"password", "second-pass"}});
  }

  void TearDown() override {
    keln.reset();
    if (mounted) ::umount2(state.c_str(), MNT_DETACH);
    KelnJourney::TearDown();
  }

  void fillTheDisk() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << ::strerror(errno);
    const std::string block(4096, 'x');
    int error = 0;
    for (int i = 0; i < 1024 && error == 0; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) error = errno;
    }
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
  }

  void makeRoom() { ASSERT_TRUE(std::filesystem::remove(filler())); }

  std::filesystem::path filler() const { return state / "filler"; }
  std::filesystem::path keychainFile() const { return state / "keychain.json"; }

  bool mounted = false;
};

TEST_P(KelnOnAFullDisk, TheSaveFailsClearlyKeepsWhatWasStoredAndWorksOnceThereIsRoom) {
  const auto& save = GetParam();
  const json::json_pointer shown(save.shown);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(signIn());
  if (!save.first.empty()) {
    ASSERT_EQ(act(save.first), 200);
  }
  const auto stored = fileText(keychainFile());
  ASSERT_TRUE(stored);

  ASSERT_NO_FATAL_FAILURE(fillTheDisk());
  const auto refused = page.action(save.action, save.params);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body, nullptr, false), json({{"error", keychainText}})) << refused->body;
  auto current = page.state();
  EXPECT_EQ(current["error"], keychainText);
  EXPECT_EQ(current[shown], save.before) << current.dump();
  EXPECT_EQ(fileText(keychainFile()), stored);
  // The host still follows the stored preference: its close button hides the window.
  auto mark = keln->count();
  ASSERT_TRUE(keln->event("close"));
  EXPECT_TRUE(keln->waitFor([](const json& e) { return isEffect(e, "window") && e["visible"] == false; }, mark));
  EXPECT_FALSE(keln->waitFor("terminate", mark, 0ms));
  ASSERT_TRUE(keln->event("reopen"));

  ASSERT_NO_FATAL_FAILURE(makeRoom());
  EXPECT_EQ(act(save.action, save.params), 200);
  current = page.state();
  EXPECT_EQ(current["error"], "");
  EXPECT_EQ(current[shown], save.after) << current.dump();
  EXPECT_NE(fileText(keychainFile()), stored);
  ASSERT_TRUE(keln->event("quit"));
  EXPECT_EQ(keln->waitExit(), 0);
  EXPECT_TRUE(alerts().empty());

  ASSERT_NO_FATAL_FAILURE(launch());
  current = waitState([](const json& s) { return s["authenticated"] == true; });
  EXPECT_EQ(current["authenticated"], true);
  EXPECT_EQ(current[shown], save.after) << current.dump();
  EXPECT_EQ(act("quit"), 200);
  EXPECT_EQ(keln->waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Saves, KelnOnAFullDisk,
                         ::testing::Values(SaveOnAFullDisk{"SignIn",
                                                           "logout",
                                                           "login",
                                                           {{"email", "second@keln.test"}, {"password", "second-pass"}},
                                                           "/email",
                                                           "",
                                                           "second@keln.test"},
                                           SaveOnAFullDisk{"PreferenceChange",
                                                           "",
                                                           "settings",
                                                           {{"minimizeToTray", false}},
                                                           "/preferences/minimizeToTray",
                                                           true,
                                                           false}),
                         [](const auto& save) { return save.param.name; });

}  // namespace
}  // namespace keln::testing
