#include "host/keychain_store.h"

namespace keln::host {

KeychainStore::KeychainStore(Keychain& keychain)
    : keychain_(keychain),
      sessionQuery_{
          .itemClass = KeychainItemClass::genericPassword,
          .service = std::string(service),
          .account = std::string(account),
          .useDataProtectionKeychain = true,
      } {}

HostResult<std::optional<std::string>> KeychainStore::loadSession() {
  auto copied = keychain_.copyMatching(sessionQuery_);
  if (copied.status == keychainSuccess) return std::move(copied.data);
  if (copied.status == keychainItemNotFound) return std::nullopt;
  return failure(NativeError::keychain);
}

HostStatus KeychainStore::saveSession(std::string_view bytes) {
  // Updating changes only the data: an existing item keeps its accessibility.
  const auto updated = keychain_.update(sessionQuery_, bytes);
  if (updated == keychainSuccess) return {};
  if (updated != keychainItemNotFound) return failure(NativeError::keychain);
  if (keychain_.add(sessionQuery_, bytes, KeychainAccessibility::afterFirstUnlockThisDeviceOnly) != keychainSuccess) {
    return failure(NativeError::keychain);
  }
  return {};
}

}  // namespace keln::host
