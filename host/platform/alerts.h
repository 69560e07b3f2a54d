#pragma once

#include <functional>
#include <string>
#include <vector>

namespace keln::host {

enum class AlertStyle { Warning };

struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  AlertStyle style = AlertStyle::Warning;
};

// Modal alerts. The main queue keeps running while one is shown.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // Shows `alert`; `dismissed` (when there is one) runs on the main queue once the user has
  // pressed a button.
  virtual void present(Alert alert, std::move_only_function<void()> dismissed) = 0;
};

}  // namespace keln::host
