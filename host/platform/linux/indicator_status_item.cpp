/*
 * Builds a GTK menu from the platform's Menu and hangs it on an AppIndicator. Choosing an item
 * reaches chosen() with that item's Choice, which calls the shared perform_ with the item's
 * action. The item owns the indicator, the menu and the Choices together, so the signal data lives
 * as long as the widgets that use it.
 */
#include "host/platform/linux/indicator_status_item.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace keln::host {
namespace {

void chosen(GtkMenuItem*, gpointer data) {
  const auto& choice = *static_cast<IndicatorStatusItem::Choice*>(data);
  (*choice.perform)(choice.action);
}

}  // namespace

IndicatorStatusItem::IndicatorStatusItem(const StatusItemButton& button, const Menu& menu,
                                         const std::filesystem::path& iconFolder, const char* iconName,
                                         std::function<void(MenuAction)> perform)
    : perform_(std::move(perform)),
      indicator_(app_indicator_new("net.keln.desktop", iconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)),
      menu_(gtk_menu_new()) {
  g_object_ref_sink(menu_);
  for (const auto& item : menu.items) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
    // Separators and items without an action get no handler, so choosing them does nothing.
    if (!item.separator && item.action != MenuAction::None) {
      // GTK keeps the raw address of the Choice: allocating each one separately keeps it in place
      // when the vector grows.
      auto& choice = *choices_.emplace_back(std::make_unique<Choice>(Choice{&perform_, item.action}));
      g_signal_connect(widget, "activate", G_CALLBACK(chosen), &choice);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);
  if (!iconFolder.empty()) app_indicator_set_icon_theme_path(indicator_, iconFolder.c_str());
  app_indicator_set_icon_full(indicator_, iconName, button.accessibilityDescription.c_str());
  app_indicator_set_title(indicator_, button.accessibilityDescription.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

IndicatorStatusItem::~IndicatorStatusItem() {
  // Clears the slot unless a newer item has registered there.
  if (slot_ && *slot_ == this) *slot_ = nullptr;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

}  // namespace keln::host
