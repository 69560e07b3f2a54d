/*
 * Keeps the session's secrets in the Secret Service through libsecret's blocking calls. Each
 * operation connects afresh; copyMatching and update then search by service and account and work
 * on the first match, while add creates an item in the default collection. A search without
 * matches is reported as keychainItemNotFound, apart from `failure`, so a caller can tell an
 * absent item from a service that could not answer. Locked items and collections are checked for
 * before a secret is read or written.
 */
#include "host/platform/linux/secret_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "host/platform/linux/gobject_ptr.h"

namespace keln::host {
namespace {

// Items are matched by the two attributes alone, not by the schema's name. The null entry ends the
// attribute list, and the static storage keeps the returned pointer valid.
const SecretSchema* schema() {
  static const SecretSchema sessionSchema = {"net.keln.desktop.Session",
                                             SECRET_SCHEMA_DONT_MATCH_NAME,
                                             {
                                                 {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                 {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                                 {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             },
                                             0,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};
  return &sessionSchema;
}

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The closing nullptr ends the variable arguments; without it the call would read past them.
Attributes attributesOf(const KeychainQuery& query) {
  return Attributes(
      secret_attributes_build(schema(), "service", query.service.c_str(), "account", query.account.c_str(), nullptr));
}

// Owns a list of items.
struct ItemList {
  GList* items = nullptr;

  ItemList() = default;
  // The source is left with a null list, so the items are released once, although search returns
  // the list through an optional.
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  // A null list is GLib's empty list, and freeing it does nothing.
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Gives null when the service cannot be reached; the callers turn that into `failure`. The open
// session is what secrets are transferred over.
GObjectPtr<SecretService> connect() {
  return GObjectPtr<SecretService>(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr));
}

// The items that match `query`, locked ones included; none when the service fails.
std::optional<ItemList> search(SecretService* service, const KeychainQuery& query) {
  GError* error = nullptr;
  ItemList found;
  // SECRET_SEARCH_ALL asks for all matches instead of one. Neither unlocking nor loading secrets
  // is requested, so locked items come back locked and copyMatching loads the secret itself. The
  // temporary attributes live until the call has returned.
  found.items = secret_service_search_sync(service, schema(), attributesOf(query).get(),
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &error);
  // A null list alone means no match; the error is what marks a failed search.
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return found;
}

// A readable name for the item, such as "service (account)"; searches go by the attributes, not by
// this label.
std::string labelOf(const KeychainQuery& query) { return query.service + " (" + query.account + ")"; }

}  // namespace

KeychainCopy SecretKeychain::copyMatching(const KeychainQuery& query) {
  const auto service = connect();
  if (!service) return {failure, std::nullopt};
  const auto found = search(service.get(), query);
  if (!found) return {failure, std::nullopt};
  if (!found->items) return {keychainItemNotFound, std::nullopt};
  auto* item = SECRET_ITEM(found->items->data);
  // Checked before loading, because a locked item's secret cannot be read.
  if (secret_item_get_locked(item)) return {failure, std::nullopt};
  if (!secret_item_load_secret_sync(item, nullptr, nullptr)) return {failure, std::nullopt};
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return {failure, std::nullopt};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Copied by length, so zero bytes inside the data survive, and before the unref, since the bytes
  // belong to `value`.
  std::string data(bytes, length);
  secret_value_unref(value);
  return {keychainSuccess, std::move(data)};
}

// Replaces the secret of an existing item and leaves its attributes and label alone. It creates
// nothing: without a match the caller gets keychainItemNotFound and can call add.
KeychainStatus SecretKeychain::update(const KeychainQuery& query, std::string_view data) {
  const auto service = connect();
  if (!service) return failure;
  const auto found = search(service.get(), query);
  if (!found) return failure;
  if (!found->items) return keychainItemNotFound;
  auto* item = SECRET_ITEM(found->items->data);
  if (secret_item_get_locked(item)) return failure;
  // The value holds its own copy of the data and is released below whether or not storing
  // succeeded.
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  const bool stored = secret_item_set_secret_sync(item, value, nullptr, nullptr);
  secret_value_unref(value);
  return stored ? keychainSuccess : failure;
}

KeychainStatus SecretKeychain::add(const KeychainQuery& query, std::string_view data, KeychainAccessibility) {
  const auto service = connect();
  if (!service) return failure;
  // Storing into a locked collection would ask the user to unlock it: report it instead.
  GError* error = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, &error));
  if (error) g_error_free(error);
  // The collection is null both after an error and when no default collection exists; either way
  // nothing can be stored.
  if (!collection || secret_collection_get_locked(collection.get())) return failure;
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributesOf(query).get(),
                                                      labelOf(query).c_str(), value, SECRET_ITEM_CREATE_NONE, nullptr,
                                                      nullptr));
  secret_value_unref(value);
  // A null item means that creation failed; the new item's reference is dropped on return, while
  // the stored item stays in the service.
  return item ? keychainSuccess : failure;
}

}  // namespace keln::host
