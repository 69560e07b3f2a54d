#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bridge/protocol.h"
#include "core/bridge/records.h"
#include "host/core_process.h"
#include "host/edition.h"
#include "host/keychain_store.h"
#include "host/native_error.h"
#include "host/platform/alerts.h"
#include "host/platform/application.h"
#include "host/platform/bundle.h"
#include "host/platform/keychain.h"
#include "host/platform/login_item_service.h"
#include "host/platform/preferred_languages.h"
#include "host/platform/workspace.h"
#include "host/runtime/main_queue.h"
#include "host/runtime/task.h"
#include "host/url_checks.h"
#include "host/vpn/vpn.h"

namespace keln::host {

// The host application's one delegate: it builds the window, the web view, the status item and
// the menus, starts keln-core and answers its requests, keeps the web view on the core's page,
// and disconnects the VPN before the application quits.
//
// Everything runs on the main queue. The delegate outlives the running of the queue's jobs;
// only what reaches it from other threads (the core's requests and its end) holds it weakly.
class AppDelegate final : public ApplicationDelegate, public WindowDelegate, public NavigationDelegate {
 public:
  struct Platform {
    Application& application;
    Alerts& alerts;
    Workspace& workspace;
    const PreferredLanguages& languages;
    Keychain& keychain;
    LoginItemService& loginItems;
    const Bundle& bundle;
    CoreLauncher& launcher;
    VPN::Platform vpn;
  };

  struct Options {
    // The website's two host names: the only hosts the core may have opened in the browser.
    std::array<std::string, 2> websiteHosts;
    // Between answering the core's "quit" and quitting.
    Clock::Duration quitDelay = std::chrono::milliseconds(200);
    Edition edition = Edition::Mac;
  };

  static constexpr std::string_view applicationName = "Keln";
  // The largest record the core may store, in bytes.
  static constexpr std::size_t maxSessionBytes = 1'048'575;

  AppDelegate(MainQueue& queue, Platform platform, Options options);
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Application life.
  void applicationDidFinishLaunching() override;
  bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
  TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  void perform(MenuAction action) override;
  // The window's close button.
  bool windowShouldClose() override;
  // Every navigation of the web view.
  NavigationPolicy decidePolicy(const NavigationAction& action) override;

  // The menus' actions: "Open Keln", "About Keln", "Disconnect and Quit".
  void show();
  void about();
  void quit();

 private:
  friend class AppDelegatePeer;  // the tests read the delegate's state through it
  // Launch, menus and quitting (app_delegate.cpp).
  static WindowStyle windowStyle();
  static Menu statusMenu();
  static Menu mainMenu();
  Task<void> quitSequence();
  void presentAlert(std::string_view text, std::move_only_function<void()> dismissed = {});

  // The core's life (app_delegate.cpp).
  void launchCore();
  CoreEvents coreEvents();
  void coreExited();

  // The core's requests (bridge_dispatch.cpp).
  Task<void> handleRequest(bridge::Request request);
  Task<HostResult<nlohmann::json>> dispatch(std::optional<bridge::Method> method, const nlohmann::json& params);
  HostResult<std::string> load();
  HostStatus save(const bridge::SaveParams& params);
  HostStatus open(const bridge::OpenParams& params);
  HostStatus ready(bridge::ReadyParams params);
  void hide();
  void quitRequested();
  void fatalRequested();
  std::string_view failureText(std::optional<bridge::Method> method, const HostError& error) const;
  void reply(std::uint64_t id, const HostResult<nlohmann::json>& outcome, std::optional<bridge::Method> method);

  MainQueue& queue_;
  Platform platform_;
  Options options_;
  KeychainStore sessions_;
  VPN vpn_;
  std::unique_ptr<WebView> webView_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<StatusItem> item_;
  std::unique_ptr<CoreProcess> process_;
  std::optional<UrlParts> baseURL_;
  bool terminating_ = false;
  // Held weakly by the jobs that other threads post; gone with the delegate.
  std::shared_ptr<AppDelegate*> self_;
};

}  // namespace keln::host
