#include "account/mac_client.h"

#include "keln/build_settings.h"

namespace keln {

Result<std::unique_ptr<Client>> NewMacClient(Store& store, std::string deviceCandidate) {
  auto http = http::Client::create({.overallTimeout = std::chrono::seconds(185), .caBundle = std::string(build::caBundle)});
  if (!http) return std::unexpected(http.error());
  Endpoints endpoints{std::string(build::apiBase), std::string(build::identityBase),
                      std::string(build::secureTokenUrl), std::string(build::webApiKey)};
  auto client = NewClient(store, std::move(deviceCandidate), std::move(endpoints), std::move(*http));
  if (!client) return client;
  (*client)->setDesktop(macDesktop());
  return client;
}

}  // namespace keln
