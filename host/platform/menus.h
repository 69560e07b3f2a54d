#pragma once

#include <memory>
#include <string>
#include <vector>

namespace keln::host {

// What choosing a menu item does. The delegate's own actions go to the application delegate;
// the standard ones are the platform's (hide the application, the editing commands of the
// focused view).
enum class MenuAction {
  None,
  // The application delegate's.
  Show,
  About,
  Quit,
  // The platform's.
  Hide,
  Undo,
  Cut,
  Copy,
  Paste,
  SelectAll,
};

// The delegate handles it; the platform performs the others itself.
constexpr bool isDelegateAction(MenuAction action) {
  return action == MenuAction::Show || action == MenuAction::About || action == MenuAction::Quit;
}

struct Menu;

// One entry of a menu, as plain data: a command, a separator, or an item that opens a submenu.
struct MenuItem {
  std::string title;
  MenuAction action = MenuAction::None;
  std::string keyEquivalent;  // with the platform's command modifier; empty for none
  bool separator = false;
  std::shared_ptr<const Menu> submenu;

  static MenuItem command(std::string title, MenuAction action, std::string keyEquivalent = "") {
    return {std::move(title), action, std::move(keyEquivalent), false, nullptr};
  }
  static MenuItem separatorItem() { return {"", MenuAction::None, "", true, nullptr}; }
  static MenuItem withSubmenu(std::string title, Menu menu);
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

inline MenuItem MenuItem::withSubmenu(std::string title, Menu menu) {
  return {std::move(title), MenuAction::None, "", false, std::make_shared<const Menu>(std::move(menu))};
}

}  // namespace keln::host
