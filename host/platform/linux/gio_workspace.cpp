#include "host/platform/linux/gio_workspace.h"

#include <gio/gio.h>

namespace keln::host {

bool GioWorkspace::openURL(const std::string& url) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) {
    // Only the domain and the code: the description may name the URL, whose fragment can carry
    // a sign-in's secrets.
    g_warning("the desktop did not open a link (%s %d)", g_quark_to_string(error->domain), error->code);
    g_error_free(error);
  }
  return opened;
}

}  // namespace keln::host
