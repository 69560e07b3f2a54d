#pragma once

#include "app/state.h"
#include "ui/controller.h"

namespace keln {

// Serves the initial state and knows no actions: what start-up runs before the application
// object is in place.
class InitialController final : public Controller {
 public:
  explicit InitialController(State initial) : initial_(std::move(initial)) {}

  keln::Status Action(const Context& context, std::string_view name,
                      const std::optional<nlohmann::json>& params) override;
  State Snapshot() override { return initial_; }

 private:
  const State initial_;
};

}  // namespace keln
