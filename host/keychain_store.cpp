/*
 * Keeps one record in one keychain item, which load, update and add all address through the same
 * query built in the constructor.
 */
#include "host/keychain_store.h"

namespace keln::host {

KeychainStore::KeychainStore(Keychain& keychain)
    : keychain_(keychain),
      sessionQuery_{
          .itemClass = KeychainItemClass::GenericPassword,
          .service = std::string(service),
          .account = std::string(account),
          .useDataProtectionKeychain = true,
      } {}

HostResult<std::optional<std::string>> KeychainStore::loadSession() {
  auto copied = keychain_.copyMatching(sessionQuery_);
  if (copied.status == keychainSuccess) return std::move(copied.data);
  // A missing item is an empty result, not an error, so callers can tell "nothing saved yet" from
  // a keychain that failed.
  if (copied.status == keychainItemNotFound) return std::nullopt;
  return failure(NativeError::Keychain);
}

HostStatus KeychainStore::saveSession(std::string_view bytes) {
  // Updating changes only the data: an existing item keeps its accessibility.
  const auto updated = keychain_.update(sessionQuery_, bytes);
  if (updated == keychainSuccess) return {};
  // Only a missing item leads on to add; any other update failure ends the save here.
  if (updated != keychainItemNotFound) return failure(NativeError::Keychain);
  if (keychain_.add(sessionQuery_, bytes, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly) != keychainSuccess) {
    return failure(NativeError::Keychain);
  }
  return {};
}

}  // namespace keln::host
