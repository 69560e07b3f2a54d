// The application's life: launch, the window and its close button, the menus, reopening, the
// About panel, the quit sequence and the navigation rule.
#include "host/app_delegate.h"

namespace keln::host {
namespace {

constexpr std::string_view statusSymbol = "shield.lefthalf.filled";

}  // namespace

AppDelegate::AppDelegate(MainQueue& queue, Platform platform, Options options)
    : queue_(queue),
      platform_(platform),
      options_(std::move(options)),
      sessions_(platform.keychain),
      vpn_(queue, platform.vpn),
      self_(std::make_shared<AppDelegate*>(this)) {}

AppDelegate::~AppDelegate() = default;

WindowStyle AppDelegate::windowStyle() {
  return {
      .contentSize = {1180, 820},
      .minimumSize = {800, 640},
      .styleMask = titled | closable | miniaturizable | resizable,
      .title = std::string(applicationName),
      .appearance = Appearance::dark,
      .background = {0.055, 0.067, 0.075, 1.0},
  };
}

Menu AppDelegate::statusMenu() {
  return {"",
          {
              MenuItem::command("Open Keln", MenuAction::show),
              MenuItem::separatorItem(),
              MenuItem::command("Disconnect and Quit", MenuAction::quit, "q"),
          }};
}

Menu AppDelegate::mainMenu() {
  Menu application{"",
                   {
                       MenuItem::command("About Keln", MenuAction::about),
                       MenuItem::separatorItem(),
                       MenuItem::command("Hide Keln", MenuAction::hide, "h"),
                       MenuItem::command("Disconnect and Quit", MenuAction::quit, "q"),
                   }};
  // Gives the page's text fields the usual command shortcuts.
  Menu edit{"Edit",
            {
                MenuItem::command("Undo", MenuAction::undo, "z"),
                MenuItem::command("Cut", MenuAction::cut, "x"),
                MenuItem::command("Copy", MenuAction::copy, "c"),
                MenuItem::command("Paste", MenuAction::paste, "v"),
                MenuItem::command("Select All", MenuAction::selectAll, "a"),
            }};
  return {"", {MenuItem::withSubmenu("", std::move(application)), MenuItem::withSubmenu("Edit", std::move(edit))}};
}

void AppDelegate::applicationDidFinishLaunching() {
  auto& application = platform_.application;
  application.setActivationPolicy(ActivationPolicy::regular);
  webView_ = application.makeWebView({.persistentWebsiteData = false, .drawsBackground = false}, *this);
  window_ = application.makeWindow(windowStyle(), *webView_, *this);
  window_->center();
  item_ = application.makeStatusItem(
      {.symbolName = std::string(statusSymbol), .accessibilityDescription = std::string(applicationName)},
      statusMenu());
  application.setMainMenu(mainMenu());
  window_->makeKeyAndOrderFront();
  application.activate();
  launchCore();
}

void AppDelegate::show() {
  if (window_) window_->makeKeyAndOrderFront();
  platform_.application.activate();
}

void AppDelegate::about() {
  platform_.application.orderFrontAboutPanel({std::string(applicationName), std::string(applicationVersion)});
  show();
}

void AppDelegate::quit() { platform_.application.terminate(); }

void AppDelegate::perform(MenuAction action) {
  switch (action) {
    case MenuAction::show: return show();
    case MenuAction::about: return about();
    case MenuAction::quit: return quit();
    default: return;
  }
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
  show();
  return true;
}

bool AppDelegate::windowShouldClose() {
  if (vpn_.minimize()) {
    window_->orderOut();
  } else {
    platform_.application.terminate();
  }
  return false;
}

TerminateReply AppDelegate::applicationShouldTerminate() {
  // The core asked to quit (or the disconnect below has succeeded): nothing to wait for.
  if (terminating_) return TerminateReply::now;
  spawn(queue_, quitSequence());
  return TerminateReply::later;
}

// Every quit the user starts in the host disconnects the VPN first, connected or not.
Task<void> AppDelegate::quitSequence() {
  const auto disconnected = co_await vpn_.disconnect();
  if (disconnected) {
    terminating_ = true;
    if (process_) process_->terminate();
    platform_.application.replyToApplicationShouldTerminate(true);
    co_return;
  }
  // Whatever went wrong, the user sees the generic text and the application keeps running.
  presentAlert(errorText(NativeError::tunnel),
               [this] { platform_.application.replyToApplicationShouldTerminate(false); });
}

void AppDelegate::applicationWillTerminate() {
  if (!process_) return;
  // The core reads the end of its input, and is asked to end as well.
  process_->closeInput();
  process_->terminate();
}

NavigationPolicy AppDelegate::decidePolicy(const NavigationAction& action) {
  return allowsNavigation(action.url, baseURL_) ? NavigationPolicy::allow : NavigationPolicy::cancel;
}

void AppDelegate::presentAlert(std::string_view text, std::move_only_function<void()> dismissed) {
  platform_.alerts.present({.messageText = std::string(applicationName),
                            .informativeText = std::string(text),
                            .buttons = {"OK"},
                            .style = AlertStyle::warning},
                           std::move(dismissed));
}

}  // namespace keln::host
