#pragma once

#include <string>
#include <vector>

#include "host/platform/preferred_languages.h"

namespace keln::host {

// The user's languages of the simulated system.
class SimPreferredLanguages final : public PreferredLanguages {
 public:
  std::vector<std::string> preferredLanguages() const override { return languages; }

  std::vector<std::string> languages{"en-US"};
};

}  // namespace keln::host
