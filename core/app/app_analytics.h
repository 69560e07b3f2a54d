#pragma once

#include <string>
#include <string_view>

#include "core/account/client.h"
#include "core/app/app_state.h"
#include "core/app/values.h"
#include "core/base/context.h"
#include "core/telemetry/product_journal.h"

namespace keln {

namespace testing {
class AppPeer;
}

// Where the application's events go: the product journal, uploaded while the user consents,
// and the UI analytics events the page's relay forwards, kept while the user's switch is on.
// Both take locks of their own kind, so neither is ever called under the state lock.
class AppAnalytics {
 public:
  AppAnalytics(Client& client, AppState& state, ProductJournalOptions options);

  // A product event.
  void record(std::string_view event, const ProductFields& fields = {});
  // A UI analytics event; takes the state lock.
  void track(std::string name, Json params = Json::object());
  // A product event the page sends (the action "product-event"), recorded when valid.
  void recordPageEvent(const Json& body);

  // The product journal follows the signed-in account; empty when signed out.
  void bind(std::string_view uid);
  void consent(bool enabled);
  // Uploads the product events until `lifetime` ends.
  void run(const Context& lifetime);

 private:
  friend class testing::AppPeer;

  AppState& state_;
  ProductJournal journal_;
};

}  // namespace keln
