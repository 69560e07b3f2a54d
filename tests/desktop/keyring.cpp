#include "tests/desktop/keyring.h"

#include <gtest/gtest.h>
// For the Secret Service's encoding of a secret, to unlock the keyring as its login does.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <string_view>

namespace keln::host {

void lockDefaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  GError* error = nullptr;
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error) g_error_free(error);
  g_list_free(objects);
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(service);
}

// With the keyring's own password (the one tests/desktop/desktop-session gives it), through the
// keyring's private interface: the Secret Service's unlock would prompt the user, and nothing
// answers prompts here.
void unlockDefaultCollection() {
  constexpr std::string_view keyringPassword = "keln-session";
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(collection, nullptr);
  SecretValue* password = secret_value_new(keyringPassword.data(), keyringPassword.size(), "text/plain");
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), g_dbus_proxy_get_name(G_DBUS_PROXY(service)),
      "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)),
                    secret_service_encode_dbus_secret(service, password)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error) g_error_free(error);
  if (reply) g_variant_unref(reply);
  secret_value_unref(password);
  g_object_unref(collection);
  g_object_unref(service);
}

}  // namespace keln::host
