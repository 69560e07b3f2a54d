// Keln on the real desktop from the development bundle, against keln-dev-service and a stand-in
// keln-tunneld: the user signs in and connects through the page, quits from the tray menu, and
// the next run finds the session in the Secret Service; the window and the tray answer while the
// helper takes its time over a start; a save while the keyring is locked.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <future>

#include "host/keychain_store.h"
#include "host/platform/linux/secret_keychain.h"
#include "tests/desktop/keyring.h"
#include "tests/desktop/steps.h"
#include "tests/e2e/dev_service.h"
#include "tests/host/app/app_delegate_peer.h"
#include "tests/host/tunneld/standin_tunneld.h"
#include "tests/support/ui_page.h"

namespace keln::host {
namespace {

using namespace std::chrono_literals;
using keln::testing::DevService;
using keln::testing::patience;
using keln::testing::UiPage;
using nlohmann::json;

// A whole journey through the window, each of its steps waited for with the usual patience.
constexpr std::chrono::seconds journeyLimit = 3 * patience;

// Work that blocks (the page's requests to the core, which needs the main loop to answer) runs
// on a thread of its own; the step is done once it has.
class Background {
 public:
  template <class F>
  void start(F work) {
    future_ = std::async(std::launch::async, std::move(work));
  }
  bool done() const { return future_.valid() && future_.wait_for(0s) == std::future_status::ready; }

 private:
  std::future<void> future_;
};

class DesktopJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    state_ = std::filesystem::temp_directory_path() / ("keln-desktop-journey-" + std::to_string(::getpid()));
    std::filesystem::create_directories(state_);
    auto started = DevService::start();
    ASSERT_TRUE(started) << started.error().text;
    service_ = std::move(*started);
    helper_ = std::make_unique<testing::StandinTunneld>(state_ / "tunneld.socket");
  }
  void TearDown() override {
    helper_.reset();
    std::filesystem::remove_all(state_);
  }

  // The development bundle where it was built, which stands for the installed place here.
  DesktopSettings settings() const {
    const std::filesystem::path bundle = KELN_DEV_BUNDLE;
    return {
        .bundle = bundleOfExecutable(bundle / "Contents/MacOS/Keln"),
        .autostartFolder = state_ / "autostart",
        .websiteHosts = {"keln.test", "www.keln.test"},
        .tunnelSocket = state_ / "tunneld.socket",
        .applicationsFolder = bundle.parent_path(),
    };
  }

  // The page's address once Keln shows it.
  static std::function<bool()> pageShown(DesktopApp& app, UiPage& page) {
    return [&app, &page] {
      if (!AppDelegatePeer(app.delegate()).baseURL()) return false;
      page = UiPage::fromUrl(AppDelegatePeer(app.delegate()).baseURL()->text);
      return !page.address.empty();
    };
  }

  // Polls the page's state from the background until `ready` holds or the patience runs out.
  static json waitState(const UiPage& page, const std::function<bool(const json&)>& ready) {
    return page.waitState(ready, patience);
  }

  static int act(const UiPage& page, const std::string& name, const json& params = json::object()) {
    const auto response = page.action(name, params);
    return response ? response->status : 0;
  }

  // Signs in through the page as the development service's demo user.
  static int signIn(const UiPage& page) {
    return act(page, "login", {{"email", "demo@keln.test"}, {"password", "keln-demo-pass"}});
  }

  // Chooses "Open Keln" in the tray item's menu.
  static bool chooseOpenKeln(DesktopApp& app) {
    auto* item = app.desktop().application.statusItem();
    if (!item) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(item->menu()));
    GtkWidget* first = children ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    if (!first || std::string_view(gtk_menu_item_get_label(GTK_MENU_ITEM(first))) != "Open Keln") return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(first));
    return true;
  }

  // Chooses "Disconnect and Quit" in the tray item's menu.
  static bool quitFromTheTray(DesktopApp& app) {
    auto* item = app.desktop().application.statusItem();
    if (!item) return false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(item->menu()));
    GtkWidget* last = children ? GTK_WIDGET(g_list_last(children)->data) : nullptr;
    g_list_free(children);
    if (!last || std::string_view(gtk_menu_item_get_label(GTK_MENU_ITEM(last))) != "Disconnect and Quit") return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(last));
    return true;
  }

  // The record Keln keeps in the Secret Service; null when there is none or it cannot be read.
  static json storedRecord() {
    SecretKeychain keychain;
    const auto loaded = KeychainStore(keychain).loadSession();
    if (!loaded || !*loaded) return nullptr;
    return json::parse(**loaded, nullptr, false);
  }

  std::filesystem::path state_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<testing::StandinTunneld> helper_;
};

TEST_F(DesktopJourney, SignInConnectQuitFromTheTrayAndComeBack) {
  UiPage page;
  Background work;
  json connected;
  std::vector<int> statuses;
  {
    DesktopApp app(settings());
    const auto outcome =
        runDesktopSteps(app,
                        {
                            pageShown(app, page),
                            [&] {
                              work.start([&] {
                                statuses.push_back(signIn(page));
                                statuses.push_back(act(page, "settings", {{"location", "nl-ams"}}));
                                statuses.push_back(act(page, "connect"));
                                connected = waitState(page, [](const json& s) { return s["status"] == "connected"; });
                              });
                              return true;
                            },
                            [&] { return work.done(); }, [&] { return quitFromTheTray(app); },
                            [] { return false; },  // waits for Keln to end by itself
                        },
                        journeyLimit);
    EXPECT_TRUE(outcome.endedByItself) << "Keln was still running when the test gave up";
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(connected["status"], "connected") << connected.dump();
  EXPECT_EQ(connected["tunnel"]["location"], "nl-ams") << connected.dump();

  // The next run: a new connection to the Secret Service finds the session.
  secret_service_disconnect();
  json again;
  DesktopApp app(settings());
  const auto outcome = runDesktopSteps(app,
                                       {
                                           pageShown(app, page),
                                           [&] {
                                             work.start([&] {
                                               again = waitState(page, [](const json& s) {
                                                 return s["authenticated"] == true && !s["locations"].empty();
                                               });
                                             });
                                             return true;
                                           },
                                           [&] { return work.done(); },
                                       },
                                       journeyLimit);
  EXPECT_TRUE(outcome.allSteps);
  EXPECT_EQ(again["authenticated"], true) << again.dump();
  EXPECT_EQ(again["email"], "demo@keln.test");
  EXPECT_EQ(again["preferences"]["location"], "nl-ams");
}

// The helper builds the tunnel before it answers a start: meanwhile the window closes to the
// tray and comes back from its menu, and the page keeps answering; the connect then completes.
TEST_F(DesktopJourney, WhileTheHelperHoldsAStartTheWindowTrayAndPageAnswer) {
  UiPage page;
  Background work, connecting;
  int signedIn = 0, connectStatus = 0;
  json duringStart, connected;
  bool hidden = false, shownAgain = false;
  DesktopApp app(settings());
  // Made at launch, inside the run.
  const auto window = [&app] { return app.desktop().application.window(); };
  const auto outcome = runDesktopSteps(
      app,
      {
          pageShown(app, page),
          [&] {
            work.start([&] {
              signedIn = signIn(page);
              act(page, "settings", {{"location", "nl-ams"}});
            });
            return true;
          },
          [&] { return work.done(); },
          [&] {
            helper_->holdStarts();
            connecting.start([&] { connectStatus = act(page, "connect"); });
            return true;
          },
          [&] { return helper_->startsHeld() == 1; },
          [&] {
            gtk_window_close(window()->window());  // the close button: to the tray
            return true;
          },
          [&] { return hidden = !window()->isVisible(); },
          [&] { return chooseOpenKeln(app); },
          [&] { return shownAgain = window()->isVisible(); },
          [&] {
            work.start([&] { duringStart = page.state(); });
            return true;
          },
          [&] { return work.done(); },
          [&] {
            helper_->releaseStarts();
            work.start([&] { connected = waitState(page, [](const json& s) { return s["status"] == "connected"; }); });
            return true;
          },
          [&] { return work.done() && connecting.done(); },
      },
      journeyLimit);
  helper_->releaseStarts();
  EXPECT_TRUE(outcome.allSteps) << "a step never finished while the start was held";
  EXPECT_EQ(signedIn, 200);
  EXPECT_TRUE(hidden);
  EXPECT_TRUE(shownAgain) << "the tray's Open Keln did not bring the window back";
  EXPECT_EQ(duringStart["busy"], true) << duringStart.dump();
  EXPECT_EQ(connectStatus, 200);
  EXPECT_EQ(connected["status"], "connected") << connected.dump();
}

// The keyring locked while the user changes a preference: the page shows the keyring text and the
// stored record stays as it was; unlocked, the same change is saved.
TEST_F(DesktopJourney, ASaveWhileTheKeyringIsLockedFailsClearlyAndWorksOnceUnlocked) {
  constexpr std::string_view keychainText = "Could not access the keyring. Unlock your login keyring and try again.";
  const json change = {{"minimizeToTray", false}};
  UiPage page;
  Background work;
  int signedIn = 0;
  int saved = 0;
  keln::testing::RawResponse refused;
  json whileLocked;
  json before;
  json afterRefusal;
  DesktopApp app(settings());
  const auto outcome =
      runDesktopSteps(app,
                      {
                          pageShown(app, page),
                          [&] {
                            work.start([&] { signedIn = signIn(page); });
                            return true;
                          },
                          [&] { return work.done(); },
                          [&] {
                            before = storedRecord();
                            lockDefaultCollection();
                            work.start([&] {
                              refused = page.action("settings", change).value_or(keln::testing::RawResponse{});
                              whileLocked = page.state();
                            });
                            return true;
                          },
                          [&] { return work.done(); },
                          [&] {
                            unlockDefaultCollection();
                            afterRefusal = storedRecord();
                            work.start([&] { saved = act(page, "settings", change); });
                            return true;
                          },
                          [&] { return work.done(); },
                      },
                      journeyLimit);
  EXPECT_TRUE(outcome.allSteps);
  EXPECT_EQ(signedIn, 200);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body, nullptr, false), json({{"error", keychainText}})) << refused.body;
  EXPECT_EQ(whileLocked["error"], keychainText) << whileLocked.dump();
  EXPECT_EQ(whileLocked["preferences"]["minimizeToTray"], true);
  ASSERT_TRUE(before.is_object()) << "nothing stored at sign-in";
  EXPECT_EQ(afterRefusal, before);
  EXPECT_EQ(saved, 200);
  const auto after = storedRecord();
  EXPECT_EQ(after["preferences"]["minimizeToTray"], false) << after.dump();
  EXPECT_EQ(after["session"], before["session"]);
}

}  // namespace
}  // namespace keln::host
