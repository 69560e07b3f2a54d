/*
 * Queues named events in memory and uploads them in batches from a ticking loop. Recording only
 * appends under the mutex. A flush copies the oldest rows out, performs the request with the mutex
 * released, and then removes the acknowledged rows by id, so the rows of a failed upload stay
 * queued for a later flush. A change of account or a withdrawal of consent cancels the upload in
 * flight, and both are checked again when its answer arrives.
 */
#include "core/telemetry/product_journal.h"

#include <algorithm>
#include <utility>

#include "core/account/identifiers.h"

namespace keln {
namespace {

std::int64_t systemMillis() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

ProductFields environmentOf(const Client& client, const ProductJournalOptions& options) {
  const std::string architecture =
      options.architecture.empty() ? std::string(buildArchitecture()) : options.architecture;
  return {
      {"architecture", architecture},
      {"install_source", "other"},
      {"app_platform", "macos"},
      {"app_version", client.desktop().Version},
  };
}

}  // namespace

std::string_view buildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// environmentOf reads the member options_, not the moved-from parameter. This works because
// options_ is declared before environment_ in the class.
ProductJournal::ProductJournal(Client& client, ProductJournalOptions options)
    : client_(client),
      options_(std::move(options)),
      environment_(environmentOf(client, options_)),
      session_(correlationID()) {
  const auto saved = client.Saved();
  uid_ = saved.Session.UID;
  enabled_ = saved.Preferences.ProductAnalyticsEnabled.value_or(true);
}

std::int64_t ProductJournal::now() const { return options_.nowMillis ? options_.nowMillis() : systemMillis(); }

void ProductJournal::record(std::string_view event, const ProductFields& fields) {
  ProductEvent row{correlationID(), std::string(event), now(), fields, {}};
  // Without a usable random source there is no id the backend could acknowledge.
  if (row.ID.empty()) return;
  // Assignment overwrites, so a caller's field with the name of an environment field or
  // app_session_id loses to the journal's own value.
  for (const auto& [name, value] : environment_) row.Fields[name] = value;
  row.Fields["app_session_id"] = session_;

  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // Read under the same lock as the push: a concurrent bind either finds this row in rows_ or has
  // already changed uid_.
  row.owner = uid_;
  rows_.push_back(std::move(row));
  while (rows_.size() > maxQueuedProductEvents) rows_.pop_front();
}

void ProductJournal::bind(std::string_view uid) {
  std::lock_guard lock(mu_);
  if (uid == uid_) return;
  cancelUploadLocked();
  if (uid_.empty() && !uid.empty()) {
    // Events of the moments just before sign-in belong to the account that signed in.
    const auto oldest = now() - options_.adoptionWindow.count();
    // With a window of 120000 ms and a clock at 1000000, oldest is 880000: a row at 880000 is
    // dropped and one at 880001 is adopted.
    std::erase_if(rows_, [&](const ProductEvent& row) { return !row.owner.empty() || row.At <= oldest; });
    for (auto& row : rows_) row.owner = std::string(uid);
  } else {
    // Reached on sign-out and on a switch between two accounts.
    rows_.clear();
  }
  uid_ = std::string(uid);
}

void ProductJournal::consent(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  if (enabled) return;
  rows_.clear();
  cancelUploadLocked();
}

void ProductJournal::run(const Context& scope) {
  // Closing must not wait for an upload that may take its whole deadline.
  const auto stopping = scope.onDone([this] { stopUploads(); });
  const auto& clock = *options_.clock;
  // The first flush comes one tick after the start, not at once.
  auto next = clock.now() + options_.tick;
  while (clock.sleepUntil(scope, next)) {
    flush();
    next = nextTick(next, options_.tick, clock.now());
  }
}

void ProductJournal::flush() {
  auto batch = takeBatch();
  if (!batch) return;
  const auto accepted = uploadProductEvents(client_, batch->upload, batch->uid, batch->rows);
  settle(*batch, accepted);
}

std::optional<ProductJournal::Batch> ProductJournal::takeBatch() {
  std::lock_guard lock(mu_);
  // closing_ is not set back, so once the scope of run has ended even a direct flush finds no
  // batch.
  if (!enabled_ || closing_ || uid_.empty() || rows_.empty()) return std::nullopt;
  const auto count = std::min(rows_.size(), maxProductEventsPerUpload);
  // The rows are copied, not moved, and stay queued until settle. With 45 queued, the batch takes
  // 30 and leaves 15 for later flushes.
  Batch batch{{rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(count)},
              uid_,
              Context::background().withTimeout(options_.uploadDeadline, *options_.clock),
              ++uploadSerial_};
  // Kept so that bind, consent and stopUploads can cancel the request while flush waits for it
  // without the mutex.
  upload_ = batch.upload;
  return batch;
}

void ProductJournal::settle(const Batch& batch, const Result<std::set<std::string>>& accepted) {
  std::lock_guard lock(mu_);
  // Another flush may have stored its own context meanwhile; the serial keeps this one from
  // clearing it.
  if (uploadSerial_ == batch.serial) upload_.reset();
  batch.upload.cancel();  // releases the deadline
  // An answer for an account that is gone, or after consent was withdrawn, changes nothing.
  if (!accepted || uid_ != batch.uid || !enabled_) return;
  // Matched by id, not by position, because record may have dropped rows from the front while the
  // request ran.
  std::erase_if(rows_, [&](const ProductEvent& row) { return accepted->contains(row.ID); });
}

// The caller must hold mu_.
void ProductJournal::cancelUploadLocked() {
  if (upload_) upload_->cancel();
  upload_.reset();
}

void ProductJournal::stopUploads() {
  std::lock_guard lock(mu_);
  closing_ = true;
  cancelUploadLocked();
}

}  // namespace keln
