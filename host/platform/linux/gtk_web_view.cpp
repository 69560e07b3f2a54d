#include "host/platform/linux/gtk_web_view.h"

#include "host/platform/linux/gobject_ptr.h"

namespace keln::host {
namespace {

NavigationAction actionOf(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // WebKitGTK tells only a navigation that names its target frame from the page's own; the rule
  // judges every navigation alike, frame or page.
  const gchar* frame = webkit_navigation_action_get_frame_name(action);
  return {uri ? std::optional<std::string>(uri) : std::nullopt, frame == nullptr};
}

}  // namespace

GtkWebView::GtkWebView(const WebViewConfiguration& configuration, NavigationDelegate& navigation)
    : navigation_(navigation) {
  GObjectPtr<WebKitWebContext> context(configuration.persistentWebsiteData ? webkit_web_context_new()
                                                                           : webkit_web_context_new_ephemeral());
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
  g_object_ref_sink(view_);
  if (!configuration.drawsBackground) {
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &transparent);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), this);
}

GtkWebView::~GtkWebView() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

// WebKitGTK has neither a per-request timeout nor a cache policy to set: the protocol's own
// caching applies, as the request asks.
void GtkWebView::load(const UrlRequest& request) { webkit_web_view_load_uri(view_, request.url.c_str()); }

void GtkWebView::executeEditingCommand(const char* command) { webkit_web_view_execute_editing_command(view_, command); }

gboolean GtkWebView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto& webView = *static_cast<GtkWebView*>(self);
  const auto action = actionOf(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webView.navigation_.decidePolicy(action) == NavigationPolicy::Allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

}  // namespace keln::host
