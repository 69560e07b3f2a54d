/*
 * Sends product events straight to the journal, and puts UI analytics events into the state record
 * under the state lock, where the user's preference is read in the same step, so a switch flipped
 * meanwhile falls wholly before or after the event.
 */
#include "core/app/app_analytics.h"

namespace keln {

AppAnalytics::AppAnalytics(Client& client, AppState& state, ProductJournalOptions options)
    : state_(state), journal_(client, std::move(options)) {}

void AppAnalytics::record(std::string_view event, const ProductFields& fields) { journal_.record(event, fields); }

void AppAnalytics::track(std::string name, Json params) {
  state_.locked([&](Guarded& guarded) {
    guarded.analytics.track(guarded.page.Preferences.AnalyticsEnabled, std::move(name), std::move(params));
  });
}

void AppAnalytics::recordPageEvent(const Json& body) { productUI(journal_, body); }

void AppAnalytics::bind(std::string_view uid) { journal_.bind(uid); }

void AppAnalytics::consent(bool enabled) { journal_.consent(enabled); }

void AppAnalytics::run(const Context& lifetime) { journal_.run(lifetime); }

}  // namespace keln
