/*
 * Wires the desktop's facilities to one main queue and one set of bundle folders.
 */
#include "host/platform/linux/linux_desktop.h"

namespace keln::host {

// Members initialise in declaration order, so application and loginItems read folders before
// bundle moves it away.
LinuxDesktop::LinuxDesktop(MainQueue& queue, BundleFolders folders, std::filesystem::path autostartFolder,
                           std::filesystem::path applicationsFolder)
    : queueSource(queue),
      application(folders.resources),
      alerts(queue,
             [this]() -> GtkWindow* {
               // Looked up for each alert, because the window may not exist yet or may be gone.
               auto* window = application.window();
               return window ? window->window() : nullptr;
             }),
      loginItems(std::move(autostartFolder), folders.bundle / "Contents" / "MacOS" / "Keln"),
      bundle(std::move(folders), std::move(applicationsFolder)) {}

}  // namespace keln::host
