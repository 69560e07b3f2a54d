// The session item: one generic password, created once with its accessibility and afterwards
// only updated; every keychain failure is the keychain error.
#include <gtest/gtest.h>

#include "host/keychain_store.h"
#include "host/platform/sim/sim_keychain.h"

namespace keln::host {
namespace {

// The alternative is tested first because std::get throws when the variant holds another one, so
// any other kind of HostError gives false instead of an exception.
bool isKeychainError(const HostError& error) {
  return std::holds_alternative<NativeError>(error) && std::get<NativeError>(error) == NativeError::Keychain;
}

// The keychain is declared before the store, so it exists when the store is built from it and is
// destroyed after it.
struct SessionItem : ::testing::Test {
  SimKeychain keychain;
  KeychainStore store{keychain};
};

TEST_F(SessionItem, TheQueryNamesTheOneItem) {
  const auto& query = store.sessionQuery();
  EXPECT_EQ(query.itemClass, KeychainItemClass::GenericPassword);
  EXPECT_EQ(query.service, "net.keln.desktop.session.v1");
  EXPECT_EQ(query.account, "desktop");
  EXPECT_TRUE(query.useDataProtectionKeychain);
}

TEST_F(SessionItem, NothingStoredLoadsAsNothing) {
  // The result has two layers: the outer one says whether the keychain could be read, the inner
  // one whether a session was there. Finding nothing is a success with an empty inner value.
  const auto loaded = store.loadSession();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(SessionItem, TheFirstSaveCreatesTheItemAndLaterOnesUpdateItsData) {
  ASSERT_TRUE(store.saveSession("first"));
  // A save tries the update first and adds when the item is not found, so the first save costs one
  // update and one add, and the second raises only the update count to 2.
  EXPECT_EQ(keychain.updateCount(), 1);
  EXPECT_EQ(keychain.addCount(), 1);
  ASSERT_EQ(keychain.items().size(), 1u);
  EXPECT_EQ(keychain.items()[0].attributes, store.sessionQuery());
  EXPECT_EQ(keychain.items()[0].accessibility, KeychainAccessibility::AfterFirstUnlockThisDeviceOnly);

  // The explicit length of 7 keeps the trailing NUL after the six letters; a plain literal would
  // end before it.
  ASSERT_TRUE(store.saveSession(std::string("second\0", 7)));
  EXPECT_EQ(keychain.updateCount(), 2);
  EXPECT_EQ(keychain.addCount(), 1);
  ASSERT_EQ(keychain.items().size(), 1u);
  EXPECT_EQ(**store.loadSession(), std::string("second\0", 7));

  // An empty session still counts as stored: the inner optional holds a value, unlike after no
  // save at all.
  ASSERT_TRUE(store.saveSession(""));
  EXPECT_EQ(**store.loadSession(), "");
}

TEST_F(SessionItem, ALockedKeychainFailsBothWays) {
  keychain.script.failure = SimKeychain::interactionNotAllowed;
  const auto loaded = store.loadSession();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(isKeychainError(loaded.error()));
  const auto saved = store.saveSession("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(isKeychainError(saved.error()));
  EXPECT_EQ(keychain.addCount(), 0);  // an update failing otherwise than "not found" adds nothing
}

TEST_F(SessionItem, AFailedAddIsTheKeychainError) {
  keychain.script.addFailure = SimKeychain::ioError;
  const auto saved = store.saveSession("x");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(isKeychainError(saved.error()));
  // The count includes the failed attempt, while the item list shows that nothing was stored.
  EXPECT_EQ(keychain.addCount(), 1);
  EXPECT_TRUE(keychain.items().empty());
}

TEST_F(SessionItem, SomethingOtherThanDataLoadsAsNothing) {
  ASSERT_TRUE(store.saveSession("x"));
  // The read itself succeeds but yields no data, which the store treats as no session, not as an
  // error.
  keychain.script.returnsOtherThanData = true;
  const auto loaded = store.loadSession();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

}  // namespace
}  // namespace keln::host
