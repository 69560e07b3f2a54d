#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "host/platform/application.h"
#include "host/platform/linux/gtk_window.h"
#include "host/platform/linux/indicator_status_item.h"

namespace keln::host {

// The application as a GtkApplication: one instance per user session (launching Keln again
// while it runs is a reopen), the main menu as the window's menu bar with Ctrl accelerators, the
// About dialog, and the quit protocol. SIGTERM and SIGINT are quit requests like the menus'.
class GtkApplicationAdapter final : public Application {
 public:
  static constexpr const char* applicationId = "net.keln.desktop";
  static constexpr const char* iconName = "net.keln.desktop";

  // `resources` holds the icon, `iconName`.svg.
  explicit GtkApplicationAdapter(std::filesystem::path resources);
  ~GtkApplicationAdapter() override;
  GtkApplicationAdapter(const GtkApplicationAdapter&) = delete;
  GtkApplicationAdapter& operator=(const GtkApplicationAdapter&) = delete;

  // Runs the GTK main loop until the application has terminated (or, in a second instance,
  // until the running one has been asked to reopen); returns the exit status.
  int run();

  void launch(ApplicationDelegate& delegate) override;
  void setActivationPolicy(ActivationPolicy) override {}
  std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                       NavigationDelegate& navigation) override;
  std::unique_ptr<Window> makeWindow(const WindowStyle& style, WebView& content, WindowDelegate& delegate) override;
  std::unique_ptr<StatusItem> makeStatusItem(const StatusItemButton& button, Menu menu) override;
  void setMainMenu(Menu menu) override;
  void activate() override;
  void orderFrontAboutPanel(const AboutPanel& panel) override;
  void terminate() override;
  void replyToApplicationShouldTerminate(bool shouldTerminate) override;

  // What the user does: a menu item's action, as the menus and accelerators perform it.
  void perform(MenuAction action);

  // The window and the status item made last, while they exist.
  GtkWindowAdapter* window() const { return window_; }
  IndicatorStatusItem* statusItem() const { return statusItem_; }
  GtkApplication* gtkApplication() const { return application_; }

  // What one of the application's actions does.
  struct ActionTarget {
    GtkApplicationAdapter* application;
    MenuAction action;
  };

 private:
  static void activated(GApplication*, gpointer self);
  static gboolean quitSignal(gpointer self);
  void addActions();
  void finishTerminating();

  std::filesystem::path resources_;
  GtkApplication* application_;
  std::vector<ActionTarget> targets_;  // reserved once: the actions hold their addresses
  ApplicationDelegate* delegate_ = nullptr;
  GtkWindowAdapter* window_ = nullptr;
  IndicatorStatusItem* statusItem_ = nullptr;
  bool launched_ = false;
  bool held_ = false;
  bool awaitingReply_ = false;
  bool terminated_ = false;
  guint signalSources_[2] = {0, 0};
};

}  // namespace keln::host
