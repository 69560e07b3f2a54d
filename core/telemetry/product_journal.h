#pragma once

// The product event journal: small named events about what happens in the app, kept in memory
// and uploaded in batches under the signed-in account, only while the user consents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account/client.h"
#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace keln {

using ProductFields = std::map<std::string, std::string>;

// One recorded event; everything but `owner` is what the backend receives.
struct ProductEvent {
  std::string ID;
  std::string Event;
  std::int64_t At = 0;  // milliseconds since 1970
  ProductFields Fields;
  std::string owner;  // the account it belongs to; empty when recorded signed out

  friend bool operator==(const ProductEvent&, const ProductEvent&) = default;
};

inline constexpr std::size_t maxQueuedProductEvents = 200;
inline constexpr std::size_t maxProductEventsPerUpload = 30;
inline constexpr std::size_t maxProductAnswerBytes = 32768;

struct ProductJournalOptions {
  std::chrono::milliseconds tick = std::chrono::seconds(5);
  const Clock* clock = &Clock::real();  // what the ticks run on
  std::chrono::milliseconds uploadDeadline = std::chrono::seconds(8);
  std::chrono::milliseconds adoptionWindow = std::chrono::seconds(120);
  std::function<std::int64_t()> nowMillis;  // wall clock in ms since 1970; the real clock when empty
  // The build's processor architecture ("amd64", "arm64"); detected when empty.
  std::string architecture;
};

class ProductJournal {
 public:
  // Consent from the stored preference (unset counts as given), bound to the stored user id.
  ProductJournal(Client& client, ProductJournalOptions options = {});
  ProductJournal(const ProductJournal&) = delete;
  ProductJournal& operator=(const ProductJournal&) = delete;

  // Queues an event; never uploads by itself. Without consent nothing is kept.
  void record(std::string_view event, const ProductFields& fields = {});
  // The account uploads go to; empty when signed out. Rows never move between two accounts.
  void bind(std::string_view uid);
  void consent(bool enabled);
  // Flushes every tick from the start until `scope` ends, then cancels the upload in flight. A
  // flush that outlasts a tick skips it rather than stacking flushes.
  void run(const Context& scope);
  // Uploads the oldest rows once and removes those the backend accepted.
  void flush();

 private:
  struct Batch {
    std::vector<ProductEvent> rows;
    std::string uid;
    Context upload = Context::background();
    std::uint64_t serial = 0;
  };

  std::optional<Batch> takeBatch();
  void settle(const Batch& batch, const Result<std::set<std::string>>& accepted);
  void cancelUploadLocked();
  void stopUploads();
  std::int64_t now() const;

  Client& client_;
  const ProductJournalOptions options_;
  const ProductFields environment_;
  const std::string session_;

  std::mutex mu_;  // guards everything below
  std::string uid_;
  bool enabled_ = true;
  bool closing_ = false;
  std::deque<ProductEvent> rows_;
  std::optional<Context> upload_;  // cancelling it ends the upload in flight
  std::uint64_t uploadSerial_ = 0;
};

// The processor architecture this program was built for, named as our peers name it.
std::string_view buildArchitecture();

// The rows as the upload's body: {"events":[{"id","event","at","fields"}, ...]}.
std::string productEventsBody(const std::vector<ProductEvent>& rows);

// Whether the journal hears about this operation: the actions of the app and the screens of
// the page that count as operations.
bool isTrackedOperation(std::string_view name);

// The page's usage event (the body of the action "product-event"): records it when valid.
void productUI(ProductJournal& journal, const nlohmann::json& body);

// Uploads rows for `uid`; the accepted ids, or an error ("account changed", "telemetry
// response", "telemetry status %d", or the transport error). Never retried, never shown.
Result<std::set<std::string>> uploadProductEvents(Client& client, const Context& context, std::string_view uid,
                                                  const std::vector<ProductEvent>& rows);

}  // namespace keln
