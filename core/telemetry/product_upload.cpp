// The upload of product events to the backend's diagnostics endpoint.
#include "core/telemetry/product_journal.h"

#include <sstream>

#include "core/json/writer.h"

namespace keln {
namespace {

using Json = nlohmann::json;

constexpr std::string_view accountChangedText = "account changed";
constexpr std::string_view responseText = "telemetry response";

// The accepted ids from the first JSON value in the answer's first bytes; what follows the
// value is ignored.
std::optional<std::set<std::string>> decodeAccepted(std::string_view body) {
  // A value that does not end within the limit is cut off here, fails to parse and makes the whole
  // answer unreadable.
  std::istringstream in(std::string(body.substr(0, maxProductAnswerBytes)));
  Json answer;
  try {
    in >> answer;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!answer.is_object()) return std::nullopt;
  std::set<std::string> accepted;
  const auto found = answer.find("accepted");
  // No list means that nothing was accepted, which is still a success: the rows stay queued.
  if (found == answer.end() || found->is_null()) return accepted;
  if (!found->is_array()) return std::nullopt;
  for (const auto& id : *found) {
    if (id.is_null()) continue;
    // Nulls are skipped, but any other type rejects the whole answer: ["a", null] gives one id,
    // while ["a", 7] gives none and an error.
    if (!id.is_string()) return std::nullopt;
    accepted.insert(id.get<std::string>());
  }
  return accepted;
}

bool sameAccount(const Client& client, std::string_view uid) { return client.Saved().Session.UID == uid; }

}  // namespace

// The owner is left out of the body. Rows keep the order of the batch, and the map yields each
// row's fields sorted by name.
std::string productEventsBody(const std::vector<ProductEvent>& rows) {
  JsonWriter out;
  out.beginObject().key("events").beginArray();
  for (const auto& row : rows) {
    out.beginObject().key("id").string(row.ID).key("event").string(row.Event).key("at").integer(row.At);
    out.key("fields").beginObject();
    for (const auto& [name, value] : row.Fields) out.key(name).string(value);
    out.endObject().endObject();
  }
  out.endArray().endObject();
  return out.take();
}

Result<std::set<std::string>> uploadProductEvents(Client& client, const Context& context, std::string_view uid,
                                                  const std::vector<ProductEvent>& rows) {
  // The first of two checks: rows of an account that is no longer signed in do not even cause a
  // token to be renewed.
  if (!sameAccount(client, uid)) return fail(std::string(accountChangedText));
  auto idToken = client.token(context, TokenRefresh::IfNeeded);
  if (!idToken) return errorOf(idToken);
  // A sign-out or a switch while the token was renewed must not carry these rows along.
  {
    const auto session = client.Saved().Session;
    // The token must also equal the saved one, so a session replaced under the same uid during the
    // wait is refused too.
    if (session.UID != uid || session.IDToken != *idToken) return fail(std::string(accountChangedText));
  }

  const auto& desktop = client.desktop();
  http::ClientRequest request;
  request.method = "POST";
  request.url = client.endpoints().Base + "/me/clientDiagnostics";
  request.headers.add("Authorization", "Bearer " + *idToken);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-KELN-Client-Platform", desktop.Platform);
  request.headers.add("X-KELN-App-Version", desktop.Version);
  request.headers.add("User-Agent", desktop.UserAgent + desktop.Version);
  request.body = productEventsBody(rows);
  // The same limit as in decodeAccepted, so no more is asked for than will be parsed.
  request.maxBodyBytes = maxProductAnswerBytes;

  auto answer = client.HTTP().send(context, request);
  if (!answer) return errorOf(answer);
  // Only 200 counts as an answer; even a 204 becomes an error, and the rows remain for the next
  // flush.
  if (answer->status != 200) return fail("telemetry status " + std::to_string(answer->status));
  // A body that broke off is not parsed at all, even if its beginning would hold a complete value.
  auto accepted = answer->bodyBroken ? std::nullopt : decodeAccepted(answer->body);
  if (!accepted) return fail(std::string(responseText));
  return std::move(*accepted);
}

}  // namespace keln
