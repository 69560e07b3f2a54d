#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "host/platform/menus.h"
#include "host/platform/status_item.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace keln::host {

// The status item as an AppIndicator (a StatusNotifierItem) with Keln's own icon and the menu.
class IndicatorStatusItem final : public StatusItem {
 public:
  // `iconFolder` holds `iconName`.svg; `perform` runs the action of a chosen item.
  IndicatorStatusItem(const StatusItemButton& button, const Menu& menu, const std::filesystem::path& iconFolder,
                      const char* iconName, std::function<void(MenuAction)> perform);
  ~IndicatorStatusItem() override;
  IndicatorStatusItem(const IndicatorStatusItem&) = delete;
  IndicatorStatusItem& operator=(const IndicatorStatusItem&) = delete;

  GtkWidget* menu() const { return menu_; }
  // `slot` points at this item until it goes, then at nothing.
  void registerIn(IndicatorStatusItem** slot) {
    slot_ = slot;
    *slot_ = this;
  }

  struct Choice {
    const std::function<void(MenuAction)>* perform;
    MenuAction action;
  };

 private:
  std::function<void(MenuAction)> perform_;
  std::vector<std::unique_ptr<Choice>> choices_;
  AppIndicator* indicator_;
  GtkWidget* menu_;
  IndicatorStatusItem** slot_ = nullptr;
};

}  // namespace keln::host
