/*
 * Passes a URL to GIO's default handler and reduces the outcome to true or false.
 */
#include "host/platform/linux/gio_workspace.h"

#include <gio/gio.h>

namespace keln::host {

bool GioWorkspace::openURL(const std::string& url) {
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

}  // namespace keln::host
