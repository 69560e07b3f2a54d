#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace keln::host {

struct WebViewConfiguration {
  // False: cookies, web storage and caches last only as long as the process.
  bool persistentWebsiteData = false;
  // False: the window's background shows until the page paints.
  bool drawsBackground = false;
};

enum class CachePolicy { UseProtocolCachePolicy };

struct UrlRequest {
  std::string url;
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
  std::chrono::seconds timeout{60};
};

// A navigation the web view is about to make: loading a document into the page or a frame.
struct NavigationAction {
  std::optional<std::string> url;  // none when the request has no URL
  bool mainFrame = true;
};

enum class NavigationPolicy { Cancel, Allow };

// Judges every navigation, in the main frame and in subframes; main thread.
class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  virtual NavigationPolicy decidePolicy(const NavigationAction& action) = 0;
};

// The view that shows the core's page.
class WebView {
 public:
  virtual ~WebView() = default;
  // Navigates the main frame; the navigation delegate is asked first.
  virtual void load(const UrlRequest& request) = 0;
};

}  // namespace keln::host
