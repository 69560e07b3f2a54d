#include "host/platform/linux/gtk_alerts.h"

#include <memory>

namespace keln::host {
namespace {

struct Pending {
  MainQueue* queue;
  std::move_only_function<void()> dismissed;
};

void responded(GtkDialog* dialog, gint, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (pending->dismissed) pending->queue->post(std::move(pending->dismissed));
}

}  // namespace

void GtkAlerts::present(Alert alert, std::move_only_function<void()> dismissed) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  const auto flags = static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, flags, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", alert.messageText.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informativeText.c_str());
  gint response = 0;
  for (const auto& title : alert.buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), title.c_str(), response++);
  if (alert.buttons.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", 0);
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
  // Closing the dialog by other means is a response too, and ends it the same way.
  // The response hands the pending alert back to a unique_ptr.
  auto pending = std::make_unique<Pending>(Pending{&queue_, std::move(dismissed)});
  g_signal_connect(dialog, "response", G_CALLBACK(responded), pending.release());
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace keln::host
