#pragma once

#include <string>

namespace keln::host {

// The look of the menu-bar item's button.
struct StatusItemButton {
  std::string symbolName;  // a system symbol image
  std::string accessibilityDescription;
  bool variableLength = true;
};

// The application's item in the menu bar with its menu; stays there while the object lives.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
};

}  // namespace keln::host
