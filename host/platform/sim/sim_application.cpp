/*
 * Plays the window system and its user for an application under test. The web view, window and
 * status item enter themselves in the SimApplication that makes them and leave it when destroyed,
 * so user actions reach whichever is current. launch() must come first, since terminate() and
 * reopen() do nothing without a delegate. Termination asks the delegate and either finishes at
 * once, waits for replyToApplicationShouldTerminate() or is dropped; once finished, the user's
 * actions have no effect.
 */
#include "host/platform/sim/sim_application.h"

namespace keln::host {

SimWebView::SimWebView(SimApplication& application, WebViewConfiguration configuration, NavigationDelegate& navigation)
    : application_(application), configuration_(configuration), navigation_(navigation) {
  application_.webView_ = this;
}

SimWebView::~SimWebView() {
  // A newer web view may hold the slot by now: if A is made, then B, destroying A must leave B
  // registered. The window and the status item follow the same rule.
  if (application_.webView_ == this) application_.webView_ = nullptr;
}

void SimWebView::load(const UrlRequest& request) {
  // A refused load is neither recorded nor reported as an effect.
  if (navigate(request.url) != NavigationPolicy::Allow) return;
  loads_.push_back(request);
  application_.effects_.load(request.url);
}

NavigationPolicy SimWebView::navigate(std::optional<std::string> url, bool mainFrame) {
  return navigation_.decidePolicy({std::move(url), mainFrame});
}

SimWindow::SimWindow(SimApplication& application, WindowStyle style, SimWebView& content, WindowDelegate& delegate)
    : application_(application), style_(std::move(style)), content_(content), delegate_(delegate) {
  application_.window_ = this;
}

SimWindow::~SimWindow() {
  if (application_.window_ == this) application_.window_ = nullptr;
}

void SimWindow::makeKeyAndOrderFront() { setVisible(true); }

void SimWindow::orderOut() { setVisible(false); }

bool SimWindow::pressCloseButton() {
  // The closed flag is tested first, so the delegate is not asked again about a window that has
  // already closed.
  if (closed_ || !delegate_.windowShouldClose()) return false;
  closed_ = true;
  setVisible(false);
  return true;
}

void SimWindow::setVisible(bool visible) {
  // Only a change is reported: ordering a visible window to the front again produces no second
  // effect.
  if (visible_ == visible) return;
  visible_ = visible;
  application_.effects_.window(visible);
}

SimStatusItem::SimStatusItem(SimApplication& application, StatusItemButton button, Menu menu)
    : application_(application), button_(std::move(button)), menu_(std::move(menu)) {
  application_.statusItem_ = this;
}

SimStatusItem::~SimStatusItem() {
  if (application_.statusItem_ == this) application_.statusItem_ = nullptr;
}

SimApplication::SimApplication(MainQueue& queue, const SimEffects& effects) : queue_(queue), effects_(effects) {}

void SimApplication::launch(ApplicationDelegate& delegate) {
  delegate_ = &delegate;
  // Posted, so launch() returns before the delegate hears of it; this object and the delegate must
  // still exist when the queue runs the task.
  queue_.post([this] { delegate_->applicationDidFinishLaunching(); });
}

std::unique_ptr<WebView> SimApplication::makeWebView(const WebViewConfiguration& configuration,
                                                     NavigationDelegate& navigation) {
  return std::make_unique<SimWebView>(*this, configuration, navigation);
}

std::unique_ptr<Window> SimApplication::makeWindow(const WindowStyle& style, WebView& content,
                                                   WindowDelegate& delegate) {
  // The cast is unchecked, so the content must be a SimWebView, as makeWebView() returns.
  return std::make_unique<SimWindow>(*this, style, static_cast<SimWebView&>(content), delegate);
}

std::unique_ptr<StatusItem> SimApplication::makeStatusItem(const StatusItemButton& button, Menu menu) {
  return std::make_unique<SimStatusItem>(*this, button, std::move(menu));
}

void SimApplication::activate() {
  ++activations_;
  hidden_ = false;
}

void SimApplication::orderFrontAboutPanel(const AboutPanel& panel) {
  aboutPanel_ = panel;
  effects_.about(panel.applicationName, panel.applicationVersion);
}

void SimApplication::terminate() {
  if (!delegate_ || terminated_ || awaitingReply_) return;
  switch (delegate_->applicationShouldTerminate()) {
    case TerminateReply::Now: return finishTerminating();
    // The flag is raised after the delegate has returned, so a reply counts only if it comes later
    // than that.
    case TerminateReply::Later: awaitingReply_ = true; return;
    case TerminateReply::Cancel: return;
  }
}

void SimApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!awaitingReply_) return;
  // Lowered before finishing, so a second reply is ignored; after a refusal, terminate() can ask
  // the delegate again.
  awaitingReply_ = false;
  if (shouldTerminate) finishTerminating();
}

void SimApplication::finishTerminating() {
  // Set before the delegate is told, so a terminate() call from inside applicationWillTerminate()
  // returns at once.
  terminated_ = true;
  delegate_->applicationWillTerminate();
  effects_.terminate();
  if (onTerminate) onTerminate();
}

void SimApplication::reopen() {
  if (!delegate_ || terminated_) return;
  delegate_->applicationShouldHandleReopen(window_ && window_->isVisible());
}

bool SimApplication::pressCloseButton() { return !terminated_ && window_ && window_->pressCloseButton(); }

bool SimApplication::chooseStatusMenuItem(std::string_view title) {
  return !terminated_ && statusItem_ && choose(statusItem_->menu(), title);
}

bool SimApplication::chooseMainMenuItem(std::string_view title) {
  return !terminated_ && mainMenu_ && choose(*mainMenu_, title);
}

bool SimApplication::choose(const Menu& menu, std::string_view title) {
  for (const auto& item : menu.items) {
    // Depth first: a match inside a submenu wins over a later item at this level. An item that
    // opens a submenu is not itself chosen, even if its title matches.
    if (item.submenu && choose(*item.submenu, title)) return true;
    if (!item.separator && !item.submenu && item.title == title) {
      perform(item.action);
      return true;
    }
  }
  return false;
}

void SimApplication::perform(MenuAction action) {
  if (isDelegateAction(action)) {
    if (delegate_) delegate_->perform(action);
  } else if (action == MenuAction::Hide) {
    hidden_ = true;
  } else if (action != MenuAction::None) {
    // Editing commands are only recorded, in the order chosen; they do not change the web view.
    editingCommands_.push_back(action);
  }
}

}  // namespace keln::host
