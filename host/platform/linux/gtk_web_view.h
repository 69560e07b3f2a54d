#pragma once

#include <webkit2/webkit2.h>

#include "host/platform/web_view.h"

namespace keln::host {

// The core's page in a WebKitGTK view on an ephemeral web context. Every navigation and every
// request for a new window is put to the navigation delegate; what it refuses is ignored.
class GtkWebView final : public WebView {
 public:
  GtkWebView(const WebViewConfiguration& configuration, NavigationDelegate& navigation);
  ~GtkWebView() override;
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;

  void load(const UrlRequest& request) override;

  WebKitWebView* view() const { return view_; }
  // Runs one of the editing commands (WEBKIT_EDITING_COMMAND_COPY and so on) in the page.
  void executeEditingCommand(const char* command);

 private:
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self);

  NavigationDelegate& navigation_;
  WebKitWebView* view_;  // one reference of our own, sunk
};

}  // namespace keln::host
