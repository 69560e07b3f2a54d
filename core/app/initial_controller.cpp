/*
 * Refuses every action with an unknown-action error and changes nothing.
 */
#include "app/initial_controller.h"

namespace keln {

keln::Status InitialController::Action(const Context&, std::string_view name, const std::optional<nlohmann::json>&) {
  return fail("Невідома дія: " + std::string(name));
}

}  // namespace keln
