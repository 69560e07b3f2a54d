#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keln::host {

// The keychain's result codes, with the system's numbering.
using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus keychainSuccess = 0;
inline constexpr KeychainStatus keychainItemNotFound = -25300;

enum class KeychainItemClass { GenericPassword };

// Who may read an item, and when.
enum class KeychainAccessibility { AfterFirstUnlockThisDeviceOnly };

// The attributes that pick out an item.
struct KeychainQuery {
  KeychainItemClass itemClass = KeychainItemClass::GenericPassword;
  std::string service;
  std::string account;
  bool useDataProtectionKeychain = false;

  friend bool operator==(const KeychainQuery&, const KeychainQuery&) = default;
};

struct KeychainCopy {
  KeychainStatus status = keychainSuccess;
  // The item's value; none when the call failed or what it returned is not data.
  std::optional<std::string> data;
};

// The user's keychain: items of secret data, read and written synchronously on the main thread.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The data of the one item that matches `query`.
  virtual KeychainCopy copyMatching(const KeychainQuery& query) = 0;
  // Replaces the data of the item that matches `query`; its other attributes stay.
  virtual KeychainStatus update(const KeychainQuery& query, std::string_view data) = 0;
  // Creates an item with the query's attributes, `data` and `accessibility`.
  virtual KeychainStatus add(const KeychainQuery& query, std::string_view data,
                             KeychainAccessibility accessibility) = 0;
};

}  // namespace keln::host
