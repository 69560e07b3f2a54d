#pragma once

#include <string>
#include <vector>

namespace keln::host {

class PreferredLanguages {
 public:
  virtual ~PreferredLanguages() = default;
  // The user's languages, most preferred first, as language tags the way the system reports them.
  virtual std::vector<std::string> preferredLanguages() const = 0;
};

}  // namespace keln::host
