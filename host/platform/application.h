#pragma once

#include <memory>
#include <string>

#include "host/platform/menus.h"
#include "host/platform/status_item.h"
#include "host/platform/web_view.h"
#include "host/platform/window.h"

namespace keln::host {

// How the system answers a request to quit, with the system's numbering.
enum class TerminateReply {
  Cancel = 0,
  Now = 1,
  Later = 2,  // the delegate answers with replyToApplicationShouldTerminate
};

enum class ActivationPolicy {
  Regular = 0,  // an icon in the Dock and a menu bar of its own
};

struct AboutPanel {
  std::string applicationName;
  std::string applicationVersion;
};

// The application's delegate: receives the application's life events and the delegate's menu
// actions, each on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;

  virtual void applicationDidFinishLaunching() = 0;
  // The user reopened the running application (its Dock icon, say); true lets the system go on.
  virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
  // Any request to quit.
  virtual TerminateReply applicationShouldTerminate() = 0;
  // The last call before the process exits.
  virtual void applicationWillTerminate() = 0;
  // A menu item whose action is the delegate's (isDelegateAction) was chosen.
  virtual void perform(MenuAction action) = 0;
};

// The application object: its place among the system's applications, its menus and its
// windows. Main thread.
class Application {
 public:
  virtual ~Application() = default;

  // Makes `delegate` the application's delegate and finishes launching: its
  // applicationDidFinishLaunching runs on the main thread once the application is ready for
  // windows (a job on the main queue, or the toolkit's own start-up signal). The delegate
  // outlives the application's use of it.
  virtual void launch(ApplicationDelegate& delegate) = 0;

  virtual void setActivationPolicy(ActivationPolicy policy) = 0;
  // The views and items the application shows. The delegates passed in outlive what is made.
  virtual std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                               NavigationDelegate& navigation) = 0;
  virtual std::unique_ptr<Window> makeWindow(const WindowStyle& style, WebView& content, WindowDelegate& delegate) = 0;
  virtual std::unique_ptr<StatusItem> makeStatusItem(const StatusItemButton& button, Menu menu) = 0;
  virtual void setMainMenu(Menu menu) = 0;

  // Makes this the active application, whatever application is active now.
  virtual void activate() = 0;
  // The standard About panel.
  virtual void orderFrontAboutPanel(const AboutPanel& panel) = 0;

  // Asks to quit: the delegate's applicationShouldTerminate decides. While an answer given
  // "later" is pending, further requests are ignored.
  virtual void terminate() = 0;
  // The answer to a "later": true quits (applicationWillTerminate, then the process exits),
  // false keeps running.
  virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
};

}  // namespace keln::host
