#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/keychain.h"

namespace keln::host {

// The user's keychain, simulated. Its items live as long as the simulation, and in a file of
// `folder` when one is given (readable by the user only), so that a later run finds them. A file
// that cannot be read makes every call fail, and is never written over.
class SimKeychain final : public Keychain {
 public:
  static constexpr std::string_view fileName = "keychain.json";
  // What the keychain answers when it is locked or cannot be reached.
  static constexpr KeychainStatus interactionNotAllowed = -25308;
  static constexpr KeychainStatus duplicateItem = -25299;
  static constexpr KeychainStatus notAvailable = -25291;
  static constexpr KeychainStatus ioError = -36;

  struct Item {
    KeychainQuery attributes;
    std::string data;
    KeychainAccessibility accessibility = KeychainAccessibility::AfterFirstUnlockThisDeviceOnly;

    friend bool operator==(const Item&, const Item&) = default;
  };

  struct Script {
    std::optional<KeychainStatus> failure;     // every call answers it, as a locked keychain would
    std::optional<KeychainStatus> addFailure;  // adding answers it
    bool returnsOtherThanData = false;         // a match hands back something that is not data
  };

  explicit SimKeychain(std::optional<std::filesystem::path> folder = std::nullopt);

  KeychainCopy copyMatching(const KeychainQuery& query) override;
  KeychainStatus update(const KeychainQuery& query, std::string_view data) override;
  KeychainStatus add(const KeychainQuery& query, std::string_view data, KeychainAccessibility accessibility) override;

  Script script;

  // Inspection.
  const std::vector<Item>& items() const { return items_; }
  int copyCount() const { return copyCount_; }
  int updateCount() const { return updateCount_; }
  int addCount() const { return addCount_; }

 private:
  Item* find(const KeychainQuery& query);
  // Writes the items to the file; the keychain's answer when that fails.
  std::optional<KeychainStatus> persist() const;

  std::optional<std::filesystem::path> file_;
  bool unreadable_ = false;
  std::vector<Item> items_;
  int copyCount_ = 0;
  int updateCount_ = 0;
  int addCount_ = 0;
};

}  // namespace keln::host
