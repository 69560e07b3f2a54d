#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/raw_http.h"

namespace keln::testing {

// The page's side of the local UI server: its routes, reached over real HTTP.
struct UiPage {
  std::string address;  // "127.0.0.1:PORT"
  std::string prefix;   // "/TOKEN/"

  // From the URL the core sends with "ready"; empty members when it has another form.
  static UiPage fromUrl(const std::string& url);

  keln::Result<RawResponse> get(const std::string& route) const;
  keln::Result<RawResponse> action(const std::string& name,
                                   const nlohmann::json& params = nlohmann::json::object()) const;
  // The bytes of an action request, for a test that sends them itself.
  std::string actionRequest(const std::string& name, const nlohmann::json& params = nlohmann::json::object()) const;
  // The state as the page reads it; null when the server cannot be reached.
  nlohmann::json state() const;
  // Reads the state, as the page polls it, until `ready` holds or `timeout` has passed; the last
  // state read either way.
  nlohmann::json waitState(const std::function<bool(const nlohmann::json&)>& ready,
                           std::chrono::milliseconds timeout) const;
};

}  // namespace keln::testing
