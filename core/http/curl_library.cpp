/*
 * Opens libcurl at run time and hands out one process-wide table of its entry points.
 * curlLibrary() runs load() once, and load() fills the table through find(). The outcome is kept
 * either way, so a failed load is not retried and callers must check for null.
 */
#include "core/http/curl_library.h"

#include <dlfcn.h>

#include <optional>

namespace keln::http {
namespace {

// The cast takes its type from the member passed in, so name and member must belong together; the
// compiler cannot notice a mismatch.
template <class Function>
bool find(void* library, const char* name, Function& into) {
  into = reinterpret_cast<Function>(dlsym(library, name));
  return into != nullptr;
}

std::optional<CurlLibrary> load() {
  // Never closed: the library's global state lives until the process ends.
  void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  CurlLibrary api{};
  // The chain stops at the first missing symbol, leaving later pointers null. A member added to
  // CurlLibrary needs its own lookup here, or it stays null while the load still succeeds.
  const bool complete =
      find(library, "curl_global_init", api.global_init) && find(library, "curl_global_cleanup", api.global_cleanup) &&
      find(library, "curl_easy_init", api.easy_init) && find(library, "curl_easy_cleanup", api.easy_cleanup) &&
      find(library, "curl_easy_setopt", api.easy_setopt) && find(library, "curl_easy_getinfo", api.easy_getinfo) &&
      find(library, "curl_easy_strerror", api.easy_strerror) && find(library, "curl_multi_init", api.multi_init) &&
      find(library, "curl_multi_cleanup", api.multi_cleanup) &&
      find(library, "curl_multi_add_handle", api.multi_add_handle) &&
      find(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
      find(library, "curl_multi_perform", api.multi_perform) && find(library, "curl_multi_poll", api.multi_poll) &&
      find(library, "curl_multi_wakeup", api.multi_wakeup) &&
      find(library, "curl_multi_info_read", api.multi_info_read) && find(library, "curl_share_init", api.share_init) &&
      find(library, "curl_share_cleanup", api.share_cleanup) && find(library, "curl_share_setopt", api.share_setopt) &&
      find(library, "curl_slist_append", api.slist_append) &&
      find(library, "curl_slist_free_all", api.slist_free_all) && find(library, "curl_url", api.url) &&
      find(library, "curl_url_cleanup", api.url_cleanup) && find(library, "curl_url_get", api.url_get) &&
      find(library, "curl_url_set", api.url_set) && find(library, "curl_free", api.free);
  if (!complete) return std::nullopt;
  return api;
}

}  // namespace

const CurlLibrary* curlLibrary() {
  // Concurrent first callers wait here until one load() has finished.
  static const std::optional<CurlLibrary> library = load();
  return library ? &*library : nullptr;
}

}  // namespace keln::http
