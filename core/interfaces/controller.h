#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/interfaces/state.h"

namespace keln {

// The only way the local UI server reaches the application.
class Controller {
 public:
  virtual ~Controller() = default;
  // `params` is a JSON object, or nothing when the page sent none.
  virtual keln::Status Action(const Context& context, std::string_view name,
                              const std::optional<nlohmann::json>& params) = 0;
  virtual State Snapshot() = 0;
  // The state route's body: the snapshot as the page reads it (core/app/state.h's stateJson).
  virtual std::string StateJson() = 0;
};

}  // namespace keln
