/*
 * Builds the account client in a fixed order: the HTTP client first, then NewClient, which takes
 * it over with the endpoints, and last the desktop description and Google settings. If either
 * creation fails, its error is returned before the later setup runs.
 */
#include "core/account/mac_client.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "keln/build_settings.h"

namespace keln {
namespace {

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> items;
  for (std::size_t start = 0; start < list.size();) {
    // Clamping to the size ends the loop after the last piece; otherwise npos + 1 would wrap to 0
    // and start again. Empty pieces are skipped, so "a;;b;" yields "a" and "b".
    const auto end = std::min(list.find(';', start), list.size());
    if (end > start) items.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

Result<std::unique_ptr<Client>> NewMacClient(Store& store, std::string deviceCandidate) {
  auto http = http::Client::create({.overallTimeout = std::chrono::seconds(185),
                                    .caBundle = std::string(build::caBundle),
                                    .connectTo = splitList(build::connectTo)});
  if (!http) return errorOf(http);
  Endpoints endpoints{std::string(build::apiBase), std::string(build::identityBase), std::string(build::secureTokenUrl),
                      std::string(build::webApiKey)};
  auto client = NewClient(store, std::move(deviceCandidate), std::move(endpoints), std::move(*http));
  if (!client) return client;
  (*client)->setDesktop(serviceDesktop());
  (*client)->setGoogle({std::string(build::websiteOrigin), std::string(build::authDomainUrl), {}});
  return client;
}

}  // namespace keln
