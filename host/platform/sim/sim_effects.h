#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/platform/tunnel_manager.h"

namespace keln::host {

// What a user of the simulated system would see, reported as one JSON object per effect with
// its "effect" member first: {"effect":"window","visible":true}, {"effect":"load","url":…},
// {"effect":"alert","text":…}, {"effect":"open","url":…}, {"effect":"startup","enabled":…},
// {"effect":"about","name":…,"version":…}, {"effect":"tunnel","status":…},
// {"effect":"terminate"}.
class SimEffects {
 public:
  // Receives each effect's JSON text; nothing is reported while it is empty.
  std::function<void(const std::string&)> sink;

  void window(bool visible) const;
  void load(std::string_view url) const;
  void alert(std::string_view text) const;
  void open(std::string_view url) const;
  void startup(bool enabled) const;
  void about(std::string_view name, std::string_view version) const;
  void tunnel(ConnectionStatus status) const;
  void terminate() const;
};

}  // namespace keln::host
