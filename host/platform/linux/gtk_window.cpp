/*
 * Puts the web view's widget into a GtkApplicationWindow and turns the close button into a
 * question for the delegate. The constructor sizes, styles and fills the window without showing
 * it; makeKeyAndOrderFront presents it and orderOut hides it, so the same window and page can come
 * back. The web view and the delegate are held by reference, not owned.
 */
#include "host/platform/linux/gtk_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "host/platform/linux/gobject_ptr.h"

namespace keln::host {
namespace {

int pixels(double points) { return static_cast<int>(std::lround(points)); }

// Out-of-range input ends at 0 or 255; 0.5 gives 127.5, which rounds to 128.
int channel(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 255)); }

// The provider is attached to this window's style context alone, and its rule applies through the
// class added at the end. The context keeps its own reference, so ours can go on return.
void paintBackground(GtkWidget* window, const Colour& colour) {
  char css[128];
  std::snprintf(css, sizeof css, "window.keln-main { background-color: rgba(%d, %d, %d, %.3f); }", channel(colour.red),
                channel(colour.green), channel(colour.blue), std::clamp(colour.alpha, 0.0, 1.0));
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "keln-main");
}

}  // namespace

GtkWindowAdapter::GtkWindowAdapter(GtkApplication* application, const WindowStyle& style, GtkWebView& content,
                                   WindowDelegate& delegate)
    : content_(content), delegate_(delegate), window_(GTK_WINDOW(gtk_application_window_new(application))) {
  g_object_ref_sink(window_);
  // The setting is shared by the application's widgets, not private to this window; any other
  // appearance leaves it as it was.
  if (style.appearance == Appearance::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  gtk_window_set_title(window_, style.title.c_str());
  gtk_window_set_default_size(window_, pixels(style.contentSize.width), pixels(style.contentSize.height));
  gtk_widget_set_size_request(GTK_WIDGET(window_), pixels(style.minimumSize.width), pixels(style.minimumSize.height));
  gtk_window_set_resizable(window_, (style.styleMask & Resizable) != 0);
  gtk_window_set_deletable(window_, (style.styleMask & Closable) != 0);
  paintBackground(GTK_WIDGET(window_), style.background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(content.view()));
  gtk_widget_show(GTK_WIDGET(content.view()));
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleteEvent), this);
}

GtkWindowAdapter::~GtkWindowAdapter() {
  // A window made later may have taken the slot over, and its pointer must stay.
  if (slot_ && *slot_ == this) *slot_ = nullptr;
  g_signal_handlers_disconnect_by_data(window_, this);
  // Destroying the window drops GTK's references and destroys the web view's widget inside it; our
  // sunk reference keeps window_ valid until the unref.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void GtkWindowAdapter::center() { gtk_window_set_position(window_, GTK_WIN_POS_CENTER); }

void GtkWindowAdapter::makeKeyAndOrderFront() { gtk_window_present(window_); }

void GtkWindowAdapter::orderOut() { gtk_widget_hide(GTK_WIDGET(window_)); }

bool GtkWindowAdapter::isVisible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// TRUE keeps GTK from destroying the window; hiding it or quitting is the delegate's to do.
gboolean GtkWindowAdapter::deleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  auto& adapter = *static_cast<GtkWindowAdapter*>(self);
  if (adapter.delegate_.windowShouldClose()) adapter.orderOut();
  return TRUE;
}

}  // namespace keln::host
