#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace keln {

// Where the persisted record's bytes live.
class Store {
 public:
  virtual ~Store() = default;
  // The stored bytes; empty when nothing is stored.
  virtual Result<std::string> Load() = 0;
  virtual Status Save(std::string_view blob) = 0;
};

}  // namespace keln
