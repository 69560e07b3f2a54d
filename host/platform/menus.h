#pragma once

#include <memory>
#include <string>
#include <vector>

namespace keln::host {

// What choosing a menu item does. The delegate's own actions go to the application delegate;
// the standard ones are the platform's (hide the application, the editing commands of the
// focused view).
enum class MenuAction {
  none,
  // The application delegate's.
  show,
  about,
  quit,
  // The platform's.
  hide,
  undo,
  cut,
  copy,
  paste,
  selectAll,
};

// The delegate handles it; the platform performs the others itself.
constexpr bool isDelegateAction(MenuAction action) {
  return action == MenuAction::show || action == MenuAction::about || action == MenuAction::quit;
}

struct Menu;

// One entry of a menu, as plain data: a command, a separator, or an item that opens a submenu.
struct MenuItem {
  std::string title;
  MenuAction action = MenuAction::none;
  std::string keyEquivalent;  // with the platform's command modifier; empty for none
  bool separator = false;
  std::shared_ptr<const Menu> submenu;

  static MenuItem command(std::string title, MenuAction action, std::string keyEquivalent = "") {
    return {std::move(title), action, std::move(keyEquivalent), false, nullptr};
  }
  static MenuItem separatorItem() { return {"", MenuAction::none, "", true, nullptr}; }
  static MenuItem withSubmenu(std::string title, Menu menu);
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

inline MenuItem MenuItem::withSubmenu(std::string title, Menu menu) {
  return {std::move(title), MenuAction::none, "", false, std::make_shared<const Menu>(std::move(menu))};
}

}  // namespace keln::host
