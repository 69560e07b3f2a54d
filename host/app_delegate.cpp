// The application's life: launch, the core's start and end, the window and its close button,
// the menus, reopening, the About panel, the quit sequence and the navigation rule.
#include "host/app_delegate.h"

namespace keln::host {
namespace {

constexpr std::string_view statusSymbol = "shield.lefthalf.filled";
constexpr std::string_view coreResourceName = "keln-core";
constexpr std::string_view incompleteText = "The Keln installation is incomplete.";
constexpr std::string_view launchFailedText = "Could not start Keln.";
constexpr std::string_view stoppedText = "The Keln background process stopped. Reopen Keln to continue.";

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
      .styleMask = Titled | Closable | Miniaturizable | Resizable,
      .title = std::string(applicationName),
      .appearance = Appearance::Dark,
      .background = {0.055, 0.067, 0.075, 1.0},
  };
}

Menu AppDelegate::statusMenu() {
  return {"",
          {
              MenuItem::command("Open Keln", MenuAction::Show),
              MenuItem::separatorItem(),
              MenuItem::command("Disconnect and Quit", MenuAction::Quit, "q"),
          }};
}

Menu AppDelegate::mainMenu() {
  Menu application{"",
                   {
                       MenuItem::command("About Keln", MenuAction::About),
                       MenuItem::separatorItem(),
                       MenuItem::command("Hide Keln", MenuAction::Hide, "h"),
                       MenuItem::command("Disconnect and Quit", MenuAction::Quit, "q"),
                   }};
  // Gives the page's text fields the usual command shortcuts.
  Menu edit{"Edit",
            {
                MenuItem::command("Undo", MenuAction::Undo, "z"),
                MenuItem::command("Cut", MenuAction::Cut, "x"),
                MenuItem::command("Copy", MenuAction::Copy, "c"),
                MenuItem::command("Paste", MenuAction::Paste, "v"),
                MenuItem::command("Select All", MenuAction::SelectAll, "a"),
            }};
  return {"", {MenuItem::withSubmenu("", std::move(application)), MenuItem::withSubmenu("Edit", std::move(edit))}};
}

void AppDelegate::applicationDidFinishLaunching() {
  auto& application = platform_.application;
  application.setActivationPolicy(ActivationPolicy::Regular);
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

void AppDelegate::launchCore() {
  const auto executable = platform_.bundle.resource(coreResourceName);
  if (!executable) return presentAlert(incompleteText);
  auto launched = platform_.launcher.launch(*executable, coreEvents());
  if (!launched) return presentAlert(launchFailedText);
  process_ = std::move(*launched);
}

// Both events come from threads of the launcher: each moves to the main queue, and does
// nothing once the delegate has gone.
CoreEvents AppDelegate::coreEvents() {
  return {
      .request =
          [poster = queue_.poster(), self = std::weak_ptr(self_)](bridge::Request request) {
            poster.post([self, request = std::move(request)]() mutable {
              const auto delegate = self.lock();
              if (delegate) spawn((*delegate)->queue_, (*delegate)->handleRequest(std::move(request)));
            });
          },
      .exited =
          [poster = queue_.poster(), self = std::weak_ptr(self_)] {
            poster.post([self] {
              if (const auto delegate = self.lock()) (*delegate)->coreExited();
            });
          },
  };
}

void AppDelegate::coreExited() {
  // The host never restarts the core; a quit that is under way expects its end.
  if (!terminating_) presentAlert(stoppedText);
}

void AppDelegate::show() {
  if (window_) window_->makeKeyAndOrderFront();
  platform_.application.activate();
}

void AppDelegate::about() {
  platform_.application.orderFrontAboutPanel(
      {std::string(applicationName), std::string(aboutVersion(options_.edition))});
  show();
}

void AppDelegate::quit() { platform_.application.terminate(); }

void AppDelegate::perform(MenuAction action) {
  switch (action) {
    case MenuAction::Show: return show();
    case MenuAction::About: return about();
    case MenuAction::Quit: return quit();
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
  if (terminating_) return TerminateReply::Now;
  spawn(queue_, quitSequence());
  return TerminateReply::Later;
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
  presentAlert(errorText(NativeError::Tunnel, options_.edition),
               [this] { platform_.application.replyToApplicationShouldTerminate(false); });
}

void AppDelegate::applicationWillTerminate() {
  if (!process_) return;
  // The core reads the end of its input, and is asked to end as well.
  process_->closeInput();
  process_->terminate();
}

NavigationPolicy AppDelegate::decidePolicy(const NavigationAction& action) {
  return allowsNavigation(action.url, baseURL_) ? NavigationPolicy::Allow : NavigationPolicy::Cancel;
}

void AppDelegate::presentAlert(std::string_view text, std::move_only_function<void()> dismissed) {
  platform_.alerts.present({.messageText = std::string(applicationName),
                            .informativeText = std::string(text),
                            .buttons = {"OK"},
                            .style = AlertStyle::Warning},
                           std::move(dismissed));
}

}  // namespace keln::host
