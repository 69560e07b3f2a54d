// The simulated desktop: the keychain kept across runs, the effects a user would see, and the
// application's quit protocol.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/platform/sim/sim_platform.h"
#include "host/runtime/virtual_clock.h"
#include "tests/host/support/session_start.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;

// A folder of its own for each test, removed with everything in it when the object goes out of
// scope, also after a failed ASSERT.
struct TempFolder {
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string. The pointer it
    // returns is into that string, and assigning it to path copies the name before the string is
    // gone.
    std::string pattern = (std::filesystem::temp_directory_path() / "keln-sim-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const KeychainQuery sessionItem{KeychainItemClass::GenericPassword, "net.keln.desktop.session.v1", "desktop", true};

TEST(SimKeychainFile, ALaterRunFindsTheItemInAFileOnlyTheUserReads) {
  TempFolder folder;
  {
    // The inner scope destroys this keychain before the next one opens the folder, so the item can
    // only come from the file.
    SimKeychain keychain(folder.path);
    // Six letters, a NUL and the byte 0xff make 8. The NUL would cut a C string short and 0xff is
    // not valid UTF-8, so the file format has to carry arbitrary bytes.
    ASSERT_EQ(keychain.add(sessionItem, std::string("tokens\0\xff", 8),
                           KeychainAccessibility::AfterFirstUnlockThisDeviceOnly),
              keychainSuccess);
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder.path / SimKeychain::fileName).c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds; 0600 is
  // read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  SimKeychain later(folder.path);
  EXPECT_EQ(later.copyMatching(sessionItem).data, std::string("tokens\0\xff", 8));
  ASSERT_EQ(later.update(sessionItem, "newer"), keychainSuccess);
  // A third keychain reads the file while the second is still open, so an update must reach the
  // disk at once and not on destruction.
  EXPECT_EQ(SimKeychain(folder.path).copyMatching(sessionItem).data, "newer");
  KeychainQuery other = sessionItem;
  // The account is part of the match: with the service unchanged, this query still finds nothing,
  // and an update does not create the item.
  other.account = "someone else";
  EXPECT_EQ(later.copyMatching(other).status, keychainItemNotFound);
  EXPECT_EQ(later.update(other, "x"), keychainItemNotFound);
  // Adding does not overwrite; an item that exists has to go through update.
  EXPECT_EQ(later.add(sessionItem, "again", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly),
            SimKeychain::duplicateItem);
}

TEST(SimKeychainFile, AnUnreadableFileFailsEveryCallAndStaysAsItWas) {
  TempFolder folder;
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // keychain opens the file.
  std::ofstream(folder.path / SimKeychain::fileName) << "not a keychain";
  SimKeychain keychain(folder.path);
  EXPECT_EQ(keychain.copyMatching(sessionItem).status, SimKeychain::notAvailable);
  EXPECT_EQ(keychain.add(sessionItem, "x", KeychainAccessibility::AfterFirstUnlockThisDeviceOnly),
            SimKeychain::notAvailable);
  std::ifstream in(folder.path / SimKeychain::fileName);
  // Reading the bytes back after the refused add shows that the keychain did not replace contents
  // it could not parse.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a keychain");
}

// Each member is built from the one before it, so the order of clock, queue and platform matters.
// The sink set in SetUp gathers the effects in the order they happen.
struct SimDesktop : ::testing::Test {
  VirtualClock clock;
  MainQueue queue{clock};
  SimPlatform sim{queue};
  std::vector<std::string> effects;

  void SetUp() override {
    sim.effects.sink = [this](const std::string& effect) { effects.push_back(effect); };
  }
};

TEST_F(SimDesktop, EffectsAreOneJsonObjectEachWithTheirKindFirst) {
  sim.workspace.openURL("https://keln.net/a?b=1&c=2");
  sim.alerts.present({"Keln", "Something \"quoted\"", {"OK"}, AlertStyle::Warning}, {});
  ASSERT_TRUE(sim.loginItems.registerItem());
  bool unregistered = false;
  // The outcome arrives through a callback, so the queue is run until idle before the flag is
  // read.
  sim.loginItems.unregisterItem([&](SystemStatus status) { unregistered = status.has_value(); });
  runUntilIdle(queue);
  EXPECT_TRUE(unregistered);
  EXPECT_EQ(effects, (std::vector<std::string>{
                         R"({"effect":"open","url":"https://keln.net/a?b=1\u0026c=2"})",
                         R"({"effect":"alert","text":"Something \"quoted\""})",
                         R"({"effect":"startup","enabled":true})",
                         R"({"effect":"startup","enabled":false})",
                     }));
}

TEST_F(SimDesktop, TheTunnelsStatesAreShown) {
  auto manager = sim.managers.addSaved({.identifier = "",
                                        .protocolConfiguration = TunnelProtocol{},
                                        .localizedDescription = "Keln Desktop",
                                        .enabled = true,
                                        .onDemandEnabled = false});
  // Without an active extension the start below would be refused and no state would follow.
  sim.extension.active = true;
  auto session = sim.managers.session(manager.identifier);
  ASSERT_TRUE(testing::startSession(*session, {{"wgConfig", "[Interface]"}}));
  runFor(queue, clock, 1s);
  // A drop goes straight to disconnected, so no "disconnecting" appears among the effects.
  session->drop();
  EXPECT_EQ(effects, (std::vector<std::string>{R"({"effect":"tunnel","status":"connecting"})",
                                               R"({"effect":"tunnel","status":"connected"})",
                                               R"({"effect":"tunnel","status":"disconnected"})"}));
}

// Answers every quit with "later", as the host does while it disconnects.
struct LaterDelegate final : ApplicationDelegate {
  void applicationDidFinishLaunching() override {}
  bool applicationShouldHandleReopen(bool) override { return true; }
  TerminateReply applicationShouldTerminate() override {
    ++asked;
    return TerminateReply::Later;
  }
  void applicationWillTerminate() override { ++willTerminate; }
  void perform(MenuAction) override {}
  int asked = 0;
  int willTerminate = 0;
};

TEST_F(SimDesktop, QuitRequestsWhileAnAnswerIsPendingAreIgnored) {
  LaterDelegate delegate;
  sim.application.launch(delegate);
  runUntilIdle(queue);
  sim.application.terminate();
  // The first request is still unanswered, so this one does not reach the delegate and the count
  // stays at 1. The refusal that follows settles it, and the next request is asked afresh.
  sim.application.terminate();
  EXPECT_EQ(delegate.asked, 1);
  sim.application.replyToApplicationShouldTerminate(false);
  sim.application.terminate();
  EXPECT_EQ(delegate.asked, 2);
  bool ended = false;
  // The hook is set just before the accepting reply, so it can be called only as a result of it.
  sim.application.onTerminate = [&] { ended = true; };
  sim.application.replyToApplicationShouldTerminate(true);
  EXPECT_EQ(delegate.willTerminate, 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(effects.back(), R"({"effect":"terminate"})");
  // Once the application has ended, a further request is dropped without asking the delegate.
  sim.application.terminate();
  EXPECT_EQ(delegate.asked, 2);
}

}  // namespace
}  // namespace keln::host
