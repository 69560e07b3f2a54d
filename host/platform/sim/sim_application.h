#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform/application.h"
#include "host/platform/sim/sim_effects.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

class SimApplication;

// The web view, simulated: every navigation asks the navigation delegate, and a load that is
// allowed becomes the current page.
class SimWebView final : public WebView {
 public:
  SimWebView(SimApplication& application, WebViewConfiguration configuration, NavigationDelegate& navigation);
  ~SimWebView() override;

  void load(const UrlRequest& request) override;

  // A navigation the page makes (a link, a frame); the delegate's decision.
  NavigationPolicy navigate(std::optional<std::string> url, bool mainFrame = true);

  const WebViewConfiguration& configuration() const { return configuration_; }
  // The requests that loaded, oldest first.
  const std::vector<UrlRequest>& loads() const { return loads_; }

 private:
  SimApplication& application_;
  WebViewConfiguration configuration_;
  NavigationDelegate& navigation_;
  std::vector<UrlRequest> loads_;
};

class SimWindow final : public Window {
 public:
  SimWindow(SimApplication& application, WindowStyle style, SimWebView& content, WindowDelegate& delegate);
  ~SimWindow() override;

  void center() override { centred_ = true; }
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isVisible() const override { return visible_; }

  // The user presses the close button; true when the window closed.
  bool pressCloseButton();

  const WindowStyle& style() const { return style_; }
  const SimWebView& content() const { return content_; }
  bool centred() const { return centred_; }
  bool closed() const { return closed_; }

 private:
  void setVisible(bool visible);

  SimApplication& application_;
  WindowStyle style_;
  SimWebView& content_;
  WindowDelegate& delegate_;
  bool centred_ = false;
  bool visible_ = false;
  bool closed_ = false;
};

class SimStatusItem final : public StatusItem {
 public:
  SimStatusItem(SimApplication& application, StatusItemButton button, Menu menu);
  ~SimStatusItem() override;

  const StatusItemButton& button() const { return button_; }
  const Menu& menu() const { return menu_; }

 private:
  SimApplication& application_;
  StatusItemButton button_;
  Menu menu_;
};

// The application object of the simulated system, with what its user does: reopen it, press
// the window's close button, choose menu items. It keeps the window, web view and status item
// it made (while they live) for tests to look at.
class SimApplication final : public Application {
 public:
  SimApplication(MainQueue& queue, const SimEffects& effects);

  void launch(ApplicationDelegate& delegate) override;
  void setActivationPolicy(ActivationPolicy policy) override { policy_ = policy; }
  std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                       NavigationDelegate& navigation) override;
  std::unique_ptr<Window> makeWindow(const WindowStyle& style, WebView& content, WindowDelegate& delegate) override;
  std::unique_ptr<StatusItem> makeStatusItem(const StatusItemButton& button, Menu menu) override;
  void setMainMenu(Menu menu) override { mainMenu_ = std::move(menu); }
  void activate() override;
  void orderFrontAboutPanel(const AboutPanel& panel) override;
  void terminate() override;
  void replyToApplicationShouldTerminate(bool shouldTerminate) override;

  // What the user does; nothing once the application has terminated.
  void reopen();
  // The window's close button; false when there is no window or it stayed open.
  bool pressCloseButton();
  // Chooses the first item of that title in the status item's menu, or in the main menu and
  // its submenus; false when there is none.
  bool chooseStatusMenuItem(std::string_view title);
  bool chooseMainMenuItem(std::string_view title);

  // Called once the application has terminated: the process would exit now.
  std::function<void()> onTerminate;

  // What tests look at.
  SimWindow* window() const { return window_; }
  SimWebView* webView() const { return webView_; }
  SimStatusItem* statusItem() const { return statusItem_; }
  const std::optional<Menu>& mainMenu() const { return mainMenu_; }
  std::optional<ActivationPolicy> activationPolicy() const { return policy_; }
  const std::optional<AboutPanel>& aboutPanel() const { return aboutPanel_; }
  int activations() const { return activations_; }
  bool hidden() const { return hidden_; }
  const std::vector<MenuAction>& editingCommands() const { return editingCommands_; }
  bool awaitingTerminateReply() const { return awaitingReply_; }
  bool terminated() const { return terminated_; }

 private:
  friend class SimWebView;
  friend class SimWindow;
  friend class SimStatusItem;

  bool choose(const Menu& menu, std::string_view title);
  void perform(MenuAction action);
  void finishTerminating();

  MainQueue& queue_;
  const SimEffects& effects_;
  ApplicationDelegate* delegate_ = nullptr;
  SimWindow* window_ = nullptr;
  SimWebView* webView_ = nullptr;
  SimStatusItem* statusItem_ = nullptr;
  std::optional<Menu> mainMenu_;
  std::optional<ActivationPolicy> policy_;
  std::optional<AboutPanel> aboutPanel_;
  int activations_ = 0;
  bool hidden_ = false;
  std::vector<MenuAction> editingCommands_;
  bool awaitingReply_ = false;
  bool terminated_ = false;
};

}  // namespace keln::host
