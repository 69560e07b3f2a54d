#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/native_error.h"
#include "host/platform/keychain.h"

namespace keln::host {

// The core's persisted record, kept unchanged as the data of one generic-password item of the
// user's keychain. Any keychain failure is the `keychain` error.
class KeychainStore {
 public:
  static constexpr std::string_view service = "net.keln.desktop.session.v1";
  static constexpr std::string_view account = "desktop";

  explicit KeychainStore(Keychain& keychain);

  // The stored bytes; none when no item exists, or what is stored is not data.
  HostResult<std::optional<std::string>> loadSession();
  // Replaces the item's data, or creates the item (readable after the first unlock, on this
  // device only) when there is none yet.
  HostStatus saveSession(std::string_view bytes);

  // The attributes every call matches on.
  const KeychainQuery& sessionQuery() const { return sessionQuery_; }

 private:
  Keychain& keychain_;
  const KeychainQuery sessionQuery_;
};

}  // namespace keln::host
