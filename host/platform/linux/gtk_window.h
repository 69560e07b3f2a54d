#pragma once

#include <gtk/gtk.h>

#include "host/platform/linux/gtk_web_view.h"
#include "host/platform/window.h"

namespace keln::host {

// The application's window holding the web view. Its close button asks the delegate and never
// destroys the window: it stays until this object goes.
class GtkWindowAdapter final : public Window {
 public:
  GtkWindowAdapter(GtkApplication* application, const WindowStyle& style, GtkWebView& content,
                   WindowDelegate& delegate);
  ~GtkWindowAdapter() override;
  GtkWindowAdapter(const GtkWindowAdapter&) = delete;
  GtkWindowAdapter& operator=(const GtkWindowAdapter&) = delete;

  void center() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isVisible() const override;

  GtkWindow* window() const { return window_; }
  // `slot` points at this window until it goes, then at nothing.
  void registerIn(GtkWindowAdapter** slot) {
    slot_ = slot;
    *slot_ = this;
  }
  GtkWebView& content() const { return content_; }

 private:
  static gboolean deleteEvent(GtkWidget*, GdkEvent*, gpointer self);

  GtkWebView& content_;
  WindowDelegate& delegate_;
  GtkWindow* window_;
  GtkWindowAdapter** slot_ = nullptr;
};

}  // namespace keln::host
