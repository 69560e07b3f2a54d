#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "host/platform/alerts.h"
#include "host/runtime/main_queue.h"

namespace keln::host {

// Alerts as modal warning message dialogs over the application's window, when it has one.
class GtkAlerts final : public Alerts {
 public:
  // `parent` names the window the dialogs belong to (none: they stand alone).
  GtkAlerts(MainQueue& queue, std::function<GtkWindow*()> parent) : queue_(queue), parent_(std::move(parent)) {}

  void present(Alert alert, std::move_only_function<void()> dismissed) override;

 private:
  MainQueue& queue_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace keln::host
