#pragma once

#include "host/platform/keychain.h"

namespace keln::host {

// The session store's items in the user's Secret Service (libsecret): one item per service and
// account attribute pair, in the default collection. Nothing here ever prompts: a locked
// collection, a missing service or any other failure is reported as such.
class SecretKeychain final : public Keychain {
 public:
  // What every failure of the Secret Service is reported as (the system's "interaction not
  // allowed", as for a locked keychain).
  static constexpr KeychainStatus failure = -25308;

  KeychainCopy copyMatching(const KeychainQuery& query) override;
  KeychainStatus update(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus add(const KeychainQuery& query, std::string_view data, KeychainAccessibility accessibility) override;
};

}  // namespace keln::host
