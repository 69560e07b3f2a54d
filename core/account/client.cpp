/*
 * Keeps the saved record in memory and writes it to the store as a whole after each change.
 * NewClient loads it; Preferences, SignOut and storeSession then alter it under mu_ and save
 * through persistLocked before letting go. Language and analytics identity are mirrored in fields
 * under cacheMu_, so reading them need not wait for mu_, which a token renewal can hold during a
 * network exchange. Where both locks are needed, mu_ is taken first.
 */
#include "core/account/client.h"

#include <utility>

#include "core/account/texts.h"
#include "core/i18n/languages.h"

namespace keln {

Client::Client(Private, Store& store, Endpoints endpoints, std::unique_ptr<http::Client> http, RequestLimits limits)
    : http_(std::move(http)), endpoints_(std::move(endpoints)), limits_(limits), store_(store) {}

Result<std::unique_ptr<Client>> NewClient(Store& store, std::string deviceCandidate, Endpoints endpoints,
                                          std::unique_ptr<http::Client> http, RequestLimits limits) {
  auto client = std::make_unique<Client>(Client::Private{}, store, std::move(endpoints), std::move(http), limits);
  auto& saved = client->saved_;
  // Copied, not moved, because the candidate is needed again if the blob carries an empty
  // identifier.
  saved.DeviceID = deviceCandidate;
  auto blob = store.Load();
  if (!blob) return errorOf(blob);
  // An empty blob means no record yet and leaves the defaults. One that cannot be decoded stops
  // start-up, so it is not overwritten by a later save.
  if (!blob->empty() && !decodeSaved(*blob, saved)) return fail(std::string(account_text::unreadableRecord));
  // A stored identifier is never replaced; until the first save every start draws a new one.
  if (saved.DeviceID.empty()) saved.DeviceID = std::move(deviceCandidate);
  // Corrected in memory; the store sees it with the next save.
  if (!i18n::ValidPreference(saved.Preferences.Language)) saved.Preferences.Language = "system";
  client->setLanguageCache(saved.Preferences.Language);
  client->setAnalyticsCache(saved.AnalyticsID);
  return client;
}

void Client::setSystemLanguages(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(cacheMu_);
  systemLanguages_ = std::move(source);
}

std::string Client::Language() const {
  std::function<std::vector<std::string>()> source;
  std::string preference;
  {
    // The source is copied out and called after the lock is released: cacheMu_ is not recursive,
    // so a source that called back into Language would deadlock.
    std::lock_guard lock(cacheMu_);
    source = systemLanguages_;
    preference = language_;
  }
  // Calling an empty std::function throws, so an unset source counts as no tags.
  const auto tags = source ? source() : std::vector<std::string>();
  return i18n::Resolve(preference, tags);
}

std::string Client::AnalyticsIdentity() const {
  std::lock_guard lock(cacheMu_);
  return analyticsIdentity_;
}

void Client::setLanguageCache(std::string language) {
  std::lock_guard lock(cacheMu_);
  language_ = std::move(language);
}

void Client::setAnalyticsCache(std::string identity) {
  std::lock_guard lock(cacheMu_);
  analyticsIdentity_ = std::move(identity);
}

keln::Saved Client::Saved() const {
  std::lock_guard lock(mu_);
  return saved_;
}

Status Client::Preferences(keln::Preferences preferences) {
  // This client never takes part in the UI analytics, whatever the caller asks.
  preferences.AnalyticsEnabled = false;
  std::lock_guard lock(mu_);
  // persistLocked encodes saved_ itself, so the new values must go in first and the old ones be
  // kept for undoing.
  auto previous = std::exchange(saved_.Preferences, std::move(preferences));
  auto previousIdentity = std::exchange(saved_.AnalyticsID, std::string());
  if (auto saved = persistLocked(); !saved) {
    saved_.Preferences = std::move(previous);
    saved_.AnalyticsID = std::move(previousIdentity);
    return saved;
  }
  // The mirrors change after the save has succeeded, so readers do not see a language that is then
  // rolled back.
  setLanguageCache(saved_.Preferences.Language);
  setAnalyticsCache({});
  return {};
}

Status Client::SignOut() {
  std::lock_guard lock(mu_);
  // The device identifier and preferences stay in the record.
  saved_.Session = {};
  return persistLocked();
}

Status Client::storeSession(keln::Session session, OnSaveFailure onFailure, const std::function<Status()>& check) {
  std::lock_guard lock(mu_);
  if (check) {
    // Runs with mu_ held, so the check must not call Saved or another method that takes it.
    if (auto allowed = check(); !allowed) return allowed;
  }
  auto previous = std::exchange(saved_.Session, std::move(session));
  auto saved = persistLocked();
  // With KeepNew the new session stays in use for this run, and the caller still gets the save
  // error.
  if (!saved && onFailure == OnSaveFailure::RestorePrevious) saved_.Session = std::move(previous);
  return saved;
}

Status Client::persistLocked() { return store_.Save(encodeSaved(saved_)); }

}  // namespace keln
