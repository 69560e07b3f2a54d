/*
 * Turns untyped JSON into a connect request: a missing or mistyped string rejects the whole
 * request, while a missing or mistyped flag just takes its default.
 */
#include "host/vpn/request_params.h"

namespace keln::host {

std::optional<ConnectRequest> readConnectRequest(const nlohmann::json& params) {
  if (!params.is_object() || params.empty()) return std::nullopt;
  const auto config = params.find("config");
  if (config == params.end() || !config->is_string()) return std::nullopt;
  const auto location = params.find("location");
  if (location == params.end() || !location->is_string()) return std::nullopt;

  ConnectRequest request;
  request.config = config->get<std::string>();
  request.location = location->get<std::string>();
  // The limit is inclusive: 65,535 bytes pass and 65,536 do not.
  if (request.config.size() > maxConfigBytes || request.location.empty()) return std::nullopt;
  request.killSwitch = flagOrTrue(params, "killSwitch");
  request.autoReconnect = flagOrTrue(params, "autoReconnect");
  return request;
}

bool flagOrTrue(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return true;
  const auto value = params.find(key);
  // The type is tested first because get<bool>() throws on other types. Only a JSON false gives
  // false; the string "false" or the number 0 still gives true.
  return value == params.end() || !value->is_boolean() || value->get<bool>();
}

}  // namespace keln::host
