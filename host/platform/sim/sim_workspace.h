#pragma once

#include <string>
#include <vector>

#include "host/platform/sim/sim_effects.h"
#include "host/platform/workspace.h"

namespace keln::host {

// The system's URL handling, simulated: records what it opened, or refuses when told to.
class SimWorkspace final : public Workspace {
 public:
  explicit SimWorkspace(const SimEffects& effects) : effects_(effects) {}

  bool openURL(const std::string& url) override {
    if (refuses) return false;
    opened_.push_back(url);
    effects_.open(url);
    return true;
  }

  bool refuses = false;
  const std::vector<std::string>& opened() const { return opened_; }

 private:
  const SimEffects& effects_;
  std::vector<std::string> opened_;
};

}  // namespace keln::host
