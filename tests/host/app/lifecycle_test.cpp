// The application's life: launch, the window's close button, reopening, the menus, the quit
// sequence, the core's own quit and fatal requests, the core's end, and the navigation rule.
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "tests/host/app/app_fixture.h"

namespace keln::host {
namespace {

// Drives the host from outside: requests go in as the core's output, user actions through the
// simulated desktop, and time passes only as far as a test runs it.
struct Lifecycle : AppFixture {
  // A core that answered "ready" with its page.
  void becomeReady() { ASSERT_EQ(call("ready", {{"url", pageUrl}})["result"], nullptr); }
  // The preference travels the way the core sends it, as base64 of a JSON document in a "save"
  // request. The host has to decode it and pick out minimizeToTray, which the tests then see
  // through state.vpn().minimize().
  void storeWindowPreference(bool minimizeToTray) {
    const Json blob = {{"preferences", {{"minimizeToTray", minimizeToTray}}}};
    ASSERT_EQ(call("save", {{"data", base64Encode(blob.dump())}})["result"], nullptr);
  }
  // Runs the quit sequence's disconnect to its end.
  void settle() { run(15s); }

  // The page address is an origin of 22 characters, then one path segment of 64 characters and a
  // slash. The navigation test cuts its variants at exactly these places.
  const std::string pageUrl = "http://127.0.0.1:41234/" + std::string(64, 'c') + "/";
};

TEST_F(Lifecycle, LaunchBuildsTheWindowMenusAndStatusItemThenStartsTheCore) {
  EXPECT_EQ(sim.application.activationPolicy(), ActivationPolicy::Regular);
  const auto& window = this->window();
  EXPECT_EQ(window.style().contentSize.width, 1180);
  EXPECT_EQ(window.style().contentSize.height, 820);
  EXPECT_EQ(window.style().minimumSize.width, 800);
  EXPECT_EQ(window.style().minimumSize.height, 640);
  EXPECT_EQ(window.style().styleMask, 15u);
  EXPECT_EQ(window.style().title, "Keln");
  EXPECT_EQ(window.style().appearance, Appearance::Dark);
  EXPECT_EQ(window.style().background.red, 0.055);
  EXPECT_EQ(window.style().background.green, 0.067);
  EXPECT_EQ(window.style().background.blue, 0.075);
  EXPECT_TRUE(window.centred());
  EXPECT_TRUE(window.isVisible());
  // Addresses are compared, so the window must show the very web view the application holds, not
  // an equal one.
  EXPECT_EQ(&window.content(), sim.application.webView());
  EXPECT_FALSE(sim.application.webView()->configuration().persistentWebsiteData);
  EXPECT_FALSE(sim.application.webView()->configuration().drawsBackground);
  EXPECT_GE(sim.application.activations(), 1);

  const auto* item = sim.application.statusItem();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->button().symbolName, "shield.lefthalf.filled");
  EXPECT_EQ(item->button().accessibilityDescription, "Keln");
  const auto& status = item->menu().items;
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[0].title, "Open Keln");
  EXPECT_EQ(status[0].action, MenuAction::Show);
  EXPECT_EQ(status[0].keyEquivalent, "");
  EXPECT_TRUE(status[1].separator);
  EXPECT_EQ(status[2].title, "Disconnect and Quit");
  EXPECT_EQ(status[2].action, MenuAction::Quit);
  EXPECT_EQ(status[2].keyEquivalent, "q");

  ASSERT_TRUE(sim.application.mainMenu());
  const auto& bar = sim.application.mainMenu()->items;
  ASSERT_EQ(bar.size(), 2u);
  // Flattening title, action and key into tuples lets one comparison check the order and the
  // number of entries too: an extra or moved item fails it. The entry without title, action or key
  // is part of the expected list.
  std::vector<std::tuple<std::string, MenuAction, std::string>> application;
  for (const auto& entry : bar[0].submenu->items)
    application.emplace_back(entry.title, entry.action, entry.keyEquivalent);
  EXPECT_EQ(application, (decltype(application){{"About Keln", MenuAction::About, ""},
                                                {"", MenuAction::None, ""},
                                                {"Hide Keln", MenuAction::Hide, "h"},
                                                {"Disconnect and Quit", MenuAction::Quit, "q"}}));
  EXPECT_EQ(bar[1].title, "Edit");
  EXPECT_EQ(bar[1].action, MenuAction::None);
  EXPECT_EQ(bar[1].submenu->title, "Edit");
  std::vector<std::tuple<std::string, MenuAction, std::string>> edit;
  for (const auto& entry : bar[1].submenu->items) edit.emplace_back(entry.title, entry.action, entry.keyEquivalent);
  EXPECT_EQ(edit, (decltype(edit){{"Undo", MenuAction::Undo, "z"},
                                  {"Cut", MenuAction::Cut, "x"},
                                  {"Copy", MenuAction::Copy, "c"},
                                  {"Paste", MenuAction::Paste, "v"},
                                  {"Select All", MenuAction::SelectAll, "a"}}));

  ASSERT_EQ(launcher.launched.size(), 1u);
  // The executable is looked up in the platform's resources folder, and the single launch shows
  // that starting up does not start a second core.
  EXPECT_EQ(launcher.launched[0], resources.path / "keln-core");
  EXPECT_TRUE(sim.alerts.presented().empty());
}

TEST_F(Lifecycle, WithMinimizeTheCloseButtonHidesTheWindowAndItComesBack) {
  ASSERT_TRUE(state.vpn().minimize());
  // False means the window did not close. The host hides it instead, so the same window object can
  // be shown again, and neither a quit nor the core's end is set in motion.
  EXPECT_FALSE(sim.application.pressCloseButton());
  EXPECT_FALSE(window().isVisible());
  EXPECT_FALSE(window().closed());
  EXPECT_FALSE(sim.application.awaitingTerminateReply());
  EXPECT_EQ(launcher.record->terminations, 0);

  sim.application.reopen();
  EXPECT_TRUE(window().isVisible());
  // The window is hidden a second time so that the menu item has something to bring back;
  // otherwise the visibility check would pass without it.
  ASSERT_FALSE(sim.application.pressCloseButton());
  const int activations = sim.application.activations();
  ASSERT_TRUE(sim.application.chooseStatusMenuItem("Open Keln"));
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(sim.application.activations(), activations + 1);
}

TEST_F(Lifecycle, WithoutMinimizeTheCloseButtonQuitsAfterDisconnecting) {
  storeWindowPreference(false);
  ASSERT_FALSE(state.vpn().minimize());
  // The count is taken after the preference was saved, so whatever is added later comes from the
  // quit.
  const int loads = sim.managers.loadCount();
  // The button reports false here as well: the close itself is refused and a quit is started in
  // its place. The application then waits for the host's reply, which comes when the disconnect is
  // over.
  EXPECT_FALSE(sim.application.pressCloseButton());
  EXPECT_TRUE(sim.application.awaitingTerminateReply());
  settle();
  EXPECT_GT(sim.managers.loadCount(), loads);  // the disconnect looked for the configuration
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_TRUE(state.terminating());
  EXPECT_TRUE(launcher.record->inputClosed);
  EXPECT_GE(launcher.record->terminations, 1);
}

TEST_F(Lifecycle, QuitDisconnectsARunningTunnelFirst) {
  // The install request is sent without reading an answer, because the next step is what completes
  // the extension's activation. Connecting comes after that, since a session does not start while
  // the extension is inactive.
  send({{"id", 1}, {"method", "install"}, {"params", nullptr}});
  completeActivation();
  ASSERT_EQ(call("connect", {{"config", "[Interface]"}, {"location", "nl-ams"}}, 1s)["result"], nullptr);
  // Connecting takes simulated time, so the clock runs on before the status is expected to be
  // Connected.
  run(1s);
  // The session is fetched while the tunnel runs and kept, so that its status can still be read
  // after the application has ended.
  auto session = sim.managers.session(sim.managers.saved().at(0).identifier);
  ASSERT_EQ(session->status(), ConnectionStatus::Connected);

  ASSERT_TRUE(sim.application.chooseMainMenuItem("Disconnect and Quit"));
  EXPECT_FALSE(sim.application.terminated());  // waits for the tunnel to stop
  settle();
  EXPECT_EQ(session->status(), ConnectionStatus::Disconnected);
  EXPECT_TRUE(sim.application.terminated());
}

TEST_F(Lifecycle, AFailedDisconnectKeepsTheApplicationAndASecondQuitTriesAgain) {
  // The scripted failure stays in place until it is reset below, so every configuration load
  // during the first quit fails and the disconnect cannot succeed.
  sim.managers.script.loadFailure = SystemError{"NEVPNErrorDomain", 1, "configuration unreadable"};
  ASSERT_TRUE(sim.application.chooseStatusMenuItem("Disconnect and Quit"));
  settle();
  ASSERT_EQ(sim.alerts.showing(), 1u);
  EXPECT_EQ(sim.alerts.presented().back().informativeText, genericText);
  EXPECT_EQ(sim.alerts.presented().back().messageText, "Keln");
  EXPECT_EQ(sim.alerts.presented().back().buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(sim.alerts.presented().back().style, AlertStyle::Warning);
  // Quitting is refused once the alert is dismissed.
  EXPECT_TRUE(sim.application.awaitingTerminateReply());
  // The pending quit is answered only by this dismissal. The refusal also clears the terminating
  // state, and without that a later quit or a later end of the core would be handled as if the
  // host were already leaving.
  sim.alerts.dismiss();
  runUntilIdle(queue);
  EXPECT_FALSE(sim.application.awaitingTerminateReply());
  EXPECT_FALSE(sim.application.terminated());
  EXPECT_FALSE(state.terminating());
  // The core is shut down after a successful disconnect, not before it, which is why a refused
  // quit leaves it running.
  EXPECT_EQ(launcher.record->terminations, 0);
  EXPECT_EQ(call("recovery")["result"], nullptr);  // the core is still served

  // The new baseline proves that the second quit loads the configuration again and does not reuse
  // the earlier failure. One alert in total at the end means that this quit raised none.
  const int loads = sim.managers.loadCount();
  sim.managers.script.loadFailure.reset();
  ASSERT_TRUE(sim.application.chooseStatusMenuItem("Disconnect and Quit"));
  settle();
  EXPECT_GT(sim.managers.loadCount(), loads);
  EXPECT_TRUE(sim.application.terminated());
  EXPECT_EQ(sim.alerts.presented().size(), 1u);
}

TEST_F(Lifecycle, TheCoresQuitIsAnsweredThenTheApplicationEndsWithoutDisconnecting) {
  const int loads = sim.managers.loadCount();
  const auto answer = call("quit");
  EXPECT_EQ(answer["result"], nullptr);
  EXPECT_TRUE(state.terminating());
  // The end is due 200 ms after the answer: at 199 ms the application still runs, and one more
  // millisecond ends it. The core has its answer before its input is closed.
  run(199ms);
  EXPECT_FALSE(sim.application.terminated());
  run(1ms);
  EXPECT_TRUE(sim.application.terminated());
  // An unchanged count shows that this path skips the disconnect, unlike a quit chosen by the
  // user.
  EXPECT_EQ(sim.managers.loadCount(), loads);
  EXPECT_TRUE(launcher.record->inputClosed);
  // The core's end that follows is expected.
  launcher.exit();
  runUntilIdle(queue);
  EXPECT_TRUE(sim.alerts.presented().empty());
}

TEST_F(Lifecycle, TheCoresFatalIsAnsweredThenTheKeychainAlertThenTheEnd) {
  EXPECT_EQ(call("fatal")["result"], nullptr);
  ASSERT_EQ(sim.alerts.showing(), 1u);
  EXPECT_EQ(sim.alerts.presented().back().informativeText, keychainText);
  // The core ends after its answer; no second alert.
  launcher.exit();
  // Time alone does not end the application: ten seconds pass with the alert open, and only its
  // dismissal lets the host go. The core's exit in between must not raise the "stopped" alert as
  // well.
  run(10s);
  EXPECT_EQ(sim.alerts.presented().size(), 1u);
  EXPECT_FALSE(sim.application.terminated());
  sim.alerts.dismiss();
  runUntilIdle(queue);
  EXPECT_TRUE(sim.application.terminated());
  // The count runs from launch, so zero means that neither starting up nor the fatal path looked
  // for a tunnel configuration.
  EXPECT_EQ(sim.managers.loadCount(), 0);
}

TEST_F(Lifecycle, ACoreThatStopsByItselfIsReportedOnce) {
  // No quit or fatal request came before, so this end is unexpected and gets an alert. The
  // application and its window stay.
  launcher.exit();
  runUntilIdle(queue);
  ASSERT_EQ(sim.alerts.presented().size(), 1u);
  EXPECT_EQ(sim.alerts.presented()[0].informativeText, stoppedText);
  EXPECT_FALSE(sim.application.terminated());
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(launcher.launched.size(), 1u);  // never restarted
}

TEST_F(Lifecycle, ACoreThatEndsWhileTheHostQuitsIsNotReported) {
  ASSERT_TRUE(sim.application.chooseStatusMenuItem("Disconnect and Quit"));
  settle();
  // The exit arrives after the quit sequence has run, when the host already counts as terminating,
  // so the same event that is reported above is silent here.
  launcher.exit();
  runUntilIdle(queue);
  EXPECT_TRUE(sim.alerts.presented().empty());
}

TEST_F(Lifecycle, AboutShowsThePanelAndTheWindow) {
  // The window is taken off the screen first, so its visibility at the end can come only from
  // choosing About.
  window().orderOut();
  ASSERT_TRUE(sim.application.chooseMainMenuItem("About Keln"));
  ASSERT_TRUE(sim.application.aboutPanel());
  EXPECT_EQ(sim.application.aboutPanel()->applicationName, "Keln");
  EXPECT_EQ(sim.application.aboutPanel()->applicationVersion, "0.1.0");
  EXPECT_TRUE(window().isVisible());
}

TEST_F(Lifecycle, HideKelnHidesTheApplicationNotTheWindow) {
  // Hiding acts on the application as a whole; the window keeps its own visible state, which is
  // why both are checked.
  ASSERT_TRUE(sim.application.chooseMainMenuItem("Hide Keln"));
  EXPECT_TRUE(sim.application.hidden());
  EXPECT_TRUE(window().isVisible());
  ASSERT_TRUE(sim.application.chooseMainMenuItem("Paste"));
  // The list holds Paste alone, so the Hide chosen before it was not passed on as an editing
  // command.
  EXPECT_EQ(sim.application.editingCommands(), std::vector<MenuAction>{MenuAction::Paste});
}

TEST_F(Lifecycle, NavigationStaysOnTheCoresPage) {
  auto& view = *sim.application.webView();
  const std::string base = "http://127.0.0.1:41234/" + std::string(64, 'c');
  // Before "ready" the host knows no page, so even the address that is allowed later is cancelled.
  EXPECT_EQ(view.navigate(base + "/"), NavigationPolicy::Cancel);  // before ready
  becomeReady();
  EXPECT_EQ(sim.application.webView()->loads().size(), 1u);  // the page's own load passed

  const std::pair<std::optional<std::string>, NavigationPolicy> cases[] = {
      {base + "/", NavigationPolicy::Allow},
      {base, NavigationPolicy::Allow},
      {base + "/index.html?x=1#top", NavigationPolicy::Allow},
      {"http://127.0.0.1:41234/" + std::string(64, 'c') + "%2Fsub/", NavigationPolicy::Allow},
      {"http://127.0.0.1:41234/" + std::string(63, 'c') + "/", NavigationPolicy::Cancel},
      {"http://127.0.0.1:41234/", NavigationPolicy::Cancel},
      {"http://127.0.0.1:41235" + base.substr(22) + "/", NavigationPolicy::Cancel},
      {"http://127.0.0.1" + base.substr(22) + "/", NavigationPolicy::Cancel},
      {"https://127.0.0.1:41234" + base.substr(22) + "/", NavigationPolicy::Cancel},
      {"http://localhost:41234" + base.substr(22) + "/", NavigationPolicy::Cancel},
      {"https://keln.net/", NavigationPolicy::Cancel},
      {"https://keln.net/windows/analytics/", NavigationPolicy::Cancel},
      {"about:blank", NavigationPolicy::Cancel},
      {std::nullopt, NavigationPolicy::Cancel},
  };
  for (const auto& [url, policy] : cases) {
    EXPECT_EQ(view.navigate(url), policy) << url.value_or("(none)");
    // The second argument marks a load in a frame inside the page, and the verdict must be the
    // same as for the page itself.
    EXPECT_EQ(view.navigate(url, false), policy) << "frame " << url.value_or("(none)");
  }
}

TEST_F(Lifecycle, WithoutTheCoreInTheBundleTheHostRunsOnAlone) {
  // This second desktop shares the fixture's queue, so the same run calls drive it. The checks
  // below read its own objects and not the fixture's.
  SimPlatform bare(queue);  // no resources folder
  FakeCoreLauncher unused;
  AppDelegate alone(queue, simAppPlatform(bare, unused), {.websiteHosts = {"keln.net", "www.keln.net"}});
  bare.application.launch(alone);
  runUntilIdle(queue);
  ASSERT_EQ(bare.alerts.presented().size(), 1u);
  EXPECT_EQ(bare.alerts.presented()[0].informativeText, "The Keln installation is incomplete.");
  // The missing core is noticed before the launcher is asked, since the fake records a path even
  // for a launch it refuses.
  EXPECT_TRUE(unused.launched.empty());
  EXPECT_TRUE(bare.application.window()->isVisible());
  // Quitting has to work with no core process to shut down.
  ASSERT_TRUE(bare.application.chooseStatusMenuItem("Disconnect and Quit"));
  run(15s);
  EXPECT_TRUE(bare.application.terminated());
}

TEST_F(Lifecycle, ACoreThatDoesNotStartIsReported) {
  // The resources folder is given here so that the host gets as far as the launcher, whose failure
  // then leads to a different text than a missing core does.
  SimPlatform other(queue, {.resourcesFolder = resources.path});
  FakeCoreLauncher refusing;
  refusing.failure = SystemError{"posix", 13, "Permission denied"};
  AppDelegate host(queue, simAppPlatform(other, refusing), {.websiteHosts = {"keln.net", "www.keln.net"}});
  other.application.launch(host);
  runUntilIdle(queue);
  ASSERT_EQ(other.alerts.presented().size(), 1u);
  EXPECT_EQ(other.alerts.presented()[0].informativeText, "Could not start Keln.");
}

}  // namespace
}  // namespace keln::host
