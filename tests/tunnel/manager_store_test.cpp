/*
 * Checks that saved managers survive reopening in their first order, and that a refused or failed
 * save, or a damaged file, leaves the stored state as it was. The tests judge the store by what it
 * returns and by the file on disk, since the two must agree.
 */
#include "tunnel/daemon/manager_store.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/tunnel/daemon_process.h"

namespace keln::tunnel {
namespace {

// The empty identifier marks a manager the store has not seen yet; save gives it one and returns
// the completed record.
TunnelManagerRecord manager(std::string description, bool killSwitch) {
  return TunnelManagerRecord{
      "", std::move(description), true, false,
      TunnelProtocolRecord{
          "com.example.provider", "Keln WireGuard", {{"location", "nl-ams"}, {"format", 1}}, killSwitch, false, true}};
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ManagerStoreTest, KeepsManagersInTheirFirstOrderAcrossReopening) {
  testing::TempDir dir;
  const auto path = dir.path() / "state" / "managers.json";
  auto store = ManagerStore::open(path);
  ASSERT_TRUE(store) << store.error().text;
  auto first = store->save(manager("first", true));
  auto second = store->save(manager("second", false));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->identifier.size(), 32u);
  EXPECT_NE(first->identifier, second->identifier);

  // Replacing the first keeps its place.
  auto changed = *first;
  // The changed copy keeps its identifier, so save replaces the stored record instead of adding a
  // third.
  changed.protocol->includeAllNetworks = false;
  changed.protocol->providerConfiguration["location"] = "de-lim";
  ASSERT_TRUE(store->save(changed));

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The temporary file beside the target must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".new"));

  auto reopened = ManagerStore::open(path);
  ASSERT_TRUE(reopened) << reopened.error().text;
  ASSERT_EQ(reopened->managers().size(), 2u);
  EXPECT_EQ(reopened->managers()[0], changed);
  EXPECT_EQ(reopened->managers()[1], *second);
}

TEST(ManagerStoreTest, RefusesAnUnknownIdentifierAndChangesNothing) {
  testing::TempDir dir;
  auto store = ManagerStore::open(dir.path() / "managers.json");
  ASSERT_TRUE(store->save(manager("one", true)));
  const auto before = contents(dir.path() / "managers.json");
  auto stranger = manager("stranger", true);
  // An identifier that is set but not in the store is an error, not a request to add a manager
  // under it.
  stranger.identifier = "feedface";
  EXPECT_FALSE(store->save(stranger));
  EXPECT_EQ(store->managers().size(), 1u);
  EXPECT_EQ(contents(dir.path() / "managers.json"), before);
}

TEST(ManagerStoreTest, AFailedWriteChangesNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / "managers.json";
  auto store = ManagerStore::open(path);
  ASSERT_TRUE(store->save(manager("one", true)));
  // A folder where the temporary file must go makes the write fail.
  std::filesystem::create_directory(path.string() + ".new");
  // With an entry inside, the folder can be neither removed by a plain remove nor replaced by a
  // rename.
  std::filesystem::create_directory(path.string() + ".new/blocker");
  EXPECT_FALSE(store->save(manager("two", true)));
  EXPECT_EQ(store->managers().size(), 1u);
  // Reopening shows that the file still holds the one manager, not just the store's memory.
  EXPECT_EQ(ManagerStore::open(path)->managers().size(), 1u);
}

TEST(ManagerStoreTest, ADamagedFileIsReportedAndLeftAsItIs) {
  testing::TempDir dir;
  const auto path = dir.path() / "managers.json";
  // In turn: JSON that is cut off, a version other than 1, a manager with an empty identifier and
  // no other fields, and an array where an object belongs.
  for (const std::string damaged : {"{\"version\":1,\"managers\":[", "{\"version\":2,\"managers\":[]}",
                                    "{\"version\":1,\"managers\":[{\"identifier\":\"\"}]}", "[]"}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    auto store = ManagerStore::open(path);
    EXPECT_FALSE(store) << damaged;
    EXPECT_EQ(contents(path), damaged);
  }
}

}  // namespace
}  // namespace keln::tunnel
