#pragma once

#include "host/platform/linux/autostart_login_items.h"
#include "host/platform/linux/executable_bundle.h"
#include "host/platform/linux/gio_workspace.h"
#include "host/platform/linux/glib_queue_source.h"
#include "host/platform/linux/glib_system_log.h"
#include "host/platform/linux/gtk_alerts.h"
#include "host/platform/linux/gtk_application.h"
#include "host/platform/linux/linux_bundle.h"
#include "host/platform/linux/locale_languages.h"
#include "host/platform/linux/secret_keychain.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// The Linux desktop's facilities, wired together: the main queue runs in GTK's main loop.
// `queue` must run on the real clock and outlive the desktop.
class LinuxDesktop {
 public:
  // `folders` are the bundle's the program runs from; `autostartFolder` receives the login item;
  // `applicationsFolder` is where the bundle must be for the VPN to be used.
  LinuxDesktop(MainQueue& queue, BundleFolders folders, std::filesystem::path autostartFolder,
               std::filesystem::path applicationsFolder = linuxApplicationsFolder);

  GlibQueueSource queueSource;
  GtkApplicationAdapter application;
  GtkAlerts alerts;
  GioWorkspace workspace;
  LocaleLanguages languages;
  SecretKeychain keychain;
  AutostartLoginItems loginItems;
  LinuxBundle bundle;
  GlibSystemLog log;
};

}  // namespace keln::host
