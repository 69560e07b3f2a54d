/*
 * Keeps keychain items in memory and, when given a folder, mirrors them in a JSON file there. The
 * constructor loads the file; update() and add() change the list first, then persist() rewrites
 * the whole file, and a failed write undoes the change in memory. Each operation counts its call
 * before anything else, then lets a scripted failure win over an unreadable file, and only then
 * looks for the item.
 */
#include "host/platform/sim/sim_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/json/reader.h"

namespace keln::host {
namespace {

using Json = nlohmann::json;

// The file: {"items":[{"service":…,"account":…,"dataProtection":…,"data":<base64>}]}; every
// item is a generic password, readable after the first unlock on this device only.
Json itemJson(const SimKeychain::Item& item) {
  return {{"service", item.attributes.service},
          {"account", item.attributes.account},
          {"dataProtection", item.attributes.useDataProtectionKeychain},
          {"data", base64Encode(item.data)}};
}

std::optional<SimKeychain::Item> itemFrom(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  // Presence is tested before access because indexing a const object with a missing key is
  // undefined in this library, and get() throws on a wrong type.
  const auto text = [&](const char* key) { return json.contains(key) && json[key].is_string(); };
  if (!text("service") || !text("account") || !text("data") || !json.contains("dataProtection") ||
      !json["dataProtection"].is_boolean()) {
    return std::nullopt;
  }
  auto data = base64Decode(json["data"].get<std::string>());
  if (!data) return std::nullopt;
  SimKeychain::Item item;
  item.attributes.service = json["service"].get<std::string>();
  item.attributes.account = json["account"].get<std::string>();
  item.attributes.useDataProtectionKeychain = json["dataProtection"].get<bool>();
  item.data = std::move(*data);
  return item;
}

std::optional<std::vector<SimKeychain::Item>> readItems(const std::filesystem::path& file) {
  std::error_code error;
  // A missing file is an empty keychain, whereas a failure to find out whether it exists counts as
  // unreadable.
  if (!std::filesystem::exists(file, error)) {
    if (error) return std::nullopt;
    return std::vector<SimKeychain::Item>{};
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return std::nullopt;
  const auto document = decodeJson(text.str());
  if (!document || !document->is_object() || !document->contains("items") || !(*document)["items"].is_array()) {
    return std::nullopt;
  }
  std::vector<SimKeychain::Item> items;
  for (const auto& entry : (*document)["items"]) {
    auto item = itemFrom(entry);
    // One bad entry rejects the whole file. If it were skipped, the next write would drop it from
    // the file for good.
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

// The session's tokens are in the file: it is created readable by the user only.
bool writeOwnerOnly(const std::filesystem::path& file, std::string_view text) {
  ::unlink(file.c_str());
  // The mode applies only to a file that this call creates, so any leftover is unlinked first and
  // O_EXCL makes the open fail if the name is taken again.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  bool written = true;
  while (written && !text.empty()) {
    const auto count = ::write(fd, text.data(), text.size());
    if (count < 0 && errno == EINTR) continue;
    written = count > 0;
    // A write may be partial: if 60 of 100 bytes are taken, the loop goes on with the remaining
    // 40.
    if (written) text.remove_prefix(static_cast<std::size_t>(count));
  }
  // close() comes first in the condition so that the descriptor is released after a failed write
  // too; an error from it also counts as failure.
  return ::close(fd) == 0 && written;
}

}  // namespace

SimKeychain::SimKeychain(std::optional<std::filesystem::path> folder) {
  if (!folder) return;
  file_ = *folder / fileName;
  auto items = readItems(*file_);
  if (!items) {
    // Later operations answer notAvailable, so an unreadable file is not overwritten with an empty
    // list.
    unreadable_ = true;
    return;
  }
  items_ = std::move(*items);
}

KeychainCopy SimKeychain::copyMatching(const KeychainQuery& query) {
  ++copyCount_;
  if (script.failure) return {*script.failure, std::nullopt};
  if (unreadable_) return {notAvailable, std::nullopt};
  const auto* item = find(query);
  if (!item) return {keychainItemNotFound, std::nullopt};
  // Success without data, for callers that must cope with a result of an unexpected kind.
  if (script.returnsOtherThanData) return {keychainSuccess, std::nullopt};
  return {keychainSuccess, item->data};
}

KeychainStatus SimKeychain::update(const KeychainQuery& query, std::string_view data) {
  ++updateCount_;
  if (script.failure) return *script.failure;
  if (unreadable_) return notAvailable;
  auto* item = find(query);
  if (!item) return keychainItemNotFound;
  // The old data is kept until the file is written, so it can be put back on failure.
  auto before = std::exchange(item->data, std::string(data));
  if (const auto failed = persist()) {
    item->data = std::move(before);
    return *failed;
  }
  return keychainSuccess;
}

KeychainStatus SimKeychain::add(const KeychainQuery& query, std::string_view data,
                                KeychainAccessibility accessibility) {
  ++addCount_;
  if (script.failure) return *script.failure;
  // Affects add() alone, so a test can let update() report a missing item and then make the add
  // that follows fail.
  if (script.addFailure) return *script.addFailure;
  if (unreadable_) return notAvailable;
  if (find(query)) return duplicateItem;
  items_.push_back({query, std::string(data), accessibility});
  if (const auto failed = persist()) {
    // The new item is still the last one, so removing it restores the earlier list.
    items_.pop_back();
    return *failed;
  }
  return keychainSuccess;
}

SimKeychain::Item* SimKeychain::find(const KeychainQuery& query) {
  for (auto& item : items_) {
    if (item.attributes == query) return &item;
  }
  return nullptr;
}

// An empty result means success, also when there is no file and the items live in memory only.
std::optional<KeychainStatus> SimKeychain::persist() const {
  if (!file_) return std::nullopt;
  Json list = Json::array();
  for (const auto& item : items_) list.push_back(itemJson(item));
  auto partial = *file_;
  partial += ".partial";
  if (!writeOwnerOnly(partial, Json{{"items", std::move(list)}}.dump(2) + "\n")) return ioError;
  std::error_code error;
  // The rename replaces the old file in one step, so a failure before it leaves the previous
  // contents intact. The partial file sits in the same folder because a rename cannot cross file
  // systems.
  std::filesystem::rename(partial, *file_, error);
  if (error) return ioError;
  return std::nullopt;
}

}  // namespace keln::host
