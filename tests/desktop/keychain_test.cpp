// The session item in a real Secret Service: the test's own desktop session runs an unlocked
// keyring (tests/desktop/desktop-session).
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "host/keychain_store.h"
#include "host/platform/linux/secret_keychain.h"
#include "tests/desktop/keyring.h"

namespace keln::host {
namespace {

constexpr std::string_view keychainText = "Could not access macOS Keychain. Unlock your login keychain and try again.";

// Every byte value, as the core's record may hold any.
std::string everyByte() {
  // The zero byte comes first, so a store that took the value for a C string would give back
  // nothing. The bytes from 128 up, in this order, are not valid UTF-8 either.
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

// As a new process would find it: a fresh connection to the service.
void reconnect() { secret_service_disconnect(); }

// Expects a keyring that holds no session yet, so it cannot follow a test that saves one in the
// same keyring.
TEST(SecretKeychain, SessionSurvivesARestart) {
  {
    SecretKeychain keychain;
    KeychainStore store(keychain);
    const auto none = store.loadSession();
    ASSERT_TRUE(none) << errorText(none.error());
    // A missing item is a success with an empty optional; the error side is kept for a store that
    // cannot be read.
    EXPECT_EQ(*none, std::nullopt);
    ASSERT_TRUE(store.saveSession("{\"token\":\"first\"}"));
  }
  reconnect();
  {
    SecretKeychain keychain;
    KeychainStore store(keychain);
    const auto loaded = store.loadSession();
    ASSERT_TRUE(loaded) << errorText(loaded.error());
    EXPECT_EQ(*loaded, "{\"token\":\"first\"}");
    // The item is replaced, not joined by a second one.
    ASSERT_TRUE(store.saveSession(everyByte()));
  }
  reconnect();
  SecretKeychain keychain;
  EXPECT_EQ(KeychainStore(keychain).loadSession().value(), everyByte());
  const auto query = KeychainStore(keychain).sessionQuery();
  // The table gets no destroy functions, so it never frees the literals put into it, and the unref
  // below releases the table alone.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("net.keln.desktop.session.v1"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("desktop"));
  // Without SECRET_SEARCH_ALL the search stops at the first match, and a duplicate item would go
  // unseen.
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  EXPECT_EQ(g_list_length(items), 1u) << "one item, found by its service and account";
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  EXPECT_EQ(query.service, "net.keln.desktop.session.v1");
}

// Locked: the keychain text, the stored item untouched; unlocked again, the next save works.
TEST(SecretKeychain, LockedStoreGivesTheKeychainTextAndLosesNothing) {
  SecretKeychain keychain;
  KeychainStore store(keychain);
  ASSERT_TRUE(store.saveSession("{\"token\":\"kept\"}"));
  lockDefaultCollection();

  const auto loaded = store.loadSession();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(errorText(loaded.error()), keychainText);
  // A different value from the stored one, so that reading "kept" after the unlock proves the
  // refused save wrote nothing.
  const auto saved = store.saveSession("{\"token\":\"other\"}");
  ASSERT_FALSE(saved);
  EXPECT_EQ(errorText(saved.error()), keychainText);
  EXPECT_EQ(keychain.copyMatching(store.sessionQuery()).status, SecretKeychain::failure);

  // A fatal assertion inside the helper returns from the helper alone; this wrapper ends the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(unlockDefaultCollection());
  const auto kept = store.loadSession();
  ASSERT_TRUE(kept) << errorText(kept.error());
  EXPECT_EQ(*kept, "{\"token\":\"kept\"}");
  ASSERT_TRUE(store.saveSession("{\"token\":\"other\"}"));
  reconnect();
  // The same keychain object reads on after the reconnect, so it must not depend on the connection
  // that was dropped.
  EXPECT_EQ(KeychainStore(keychain).loadSession().value(), "{\"token\":\"other\"}");
}

// Nothing here unlocks the keyring again, so a test added after this one in the same session would
// find it locked.
TEST(SecretKeychain, LockedStoreWithoutTheItemRefusesToAdd) {
  lockDefaultCollection();
  SecretKeychain keychain;
  KeychainStore store(keychain);
  const auto saved = store.saveSession("{}");
  ASSERT_FALSE(saved);
  EXPECT_EQ(errorText(saved.error()), keychainText);
}

// GLib shares one session bus connection within a process and reads the address when it opens it,
// so this needs a process in which none is open yet.
TEST(SecretKeychain, NoSecretServiceGivesTheKeychainText) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/keln-bus", 1);
  SecretKeychain keychain;
  KeychainStore store(keychain);
  const auto loaded = store.loadSession();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(errorText(loaded.error()), keychainText);
  EXPECT_FALSE(store.saveSession("{}"));
}

}  // namespace
}  // namespace keln::host
