// Decoding the language data and the catalogue lookups, on small in-memory trees.
#include "core/i18n/catalogs.h"

#include <gtest/gtest.h>

#include "tests/core/i18n/fake_tree.h"

namespace keln::i18n {
namespace {

using testing::FakeTree;

// Each case breaks one file of an otherwise valid FakeTree, so the path in the error must be that
// file's.
TEST(CatalogsParse, RefusesDataThatCannotBeReadOrDecoded) {
  const struct {
    const char* name;
    FakeTree tree;
    const char* path;  // named in the error
  } cases[] = {
      {"missing catalogue", FakeTree().remove("locales/zh.json"), "locales/zh.json"},
      {"missing message table", FakeTree().remove("messages.json"), "messages.json"},
      {"not JSON", FakeTree().set("locales/de.json", R"({"a": "b")"), "locales/de.json"},
      {"not an object", FakeTree().set("messages.json", R"(["a"])"), "messages.json"},
      {"invalid UTF-8", FakeTree().set("locales/cs.json", "{\"a\": \"\xff\"}"), "locales/cs.json"},
      {"text that is a number", FakeTree().set("locales/uk.json", R"({"cancel": 1})"), "locales/uk.json"},
      {"message key that is null", FakeTree().set("messages.json", R"({"Текст.": null})"), "messages.json"},
  };
  // The copy is needed: cases is const, while tree() rebuilds the entries inside its FakeTree.
  for (auto c : cases) {
    const auto catalogs = Catalogs::parse(c.tree.tree());
    ASSERT_FALSE(catalogs) << c.name;
    EXPECT_NE(catalogs.error().text.find(c.path), std::string::npos) << c.name << ": " << catalogs.error().text;
  }
}

TEST(CatalogsParse, RefusesAnUpdateTextWithoutExactlyOneVersion) {
  for (const auto* text : {"No version here", "{version} and {version}"}) {
    FakeTree tree;
    // Replaces the whole Spanish file, so the other update keys are gone too. That alone is
    // accepted, as the next test shows, which leaves the placeholder count, none or two, as the
    // cause of the refusal.
    tree.set("locales/es.json", std::string(R"({"updateAvailable": ")") + text + "\"}");
    EXPECT_FALSE(Catalogs::parse(tree.tree())) << text;
  }
}

TEST(CatalogsParse, AcceptsAnUpdateKeyThatALanguageLeavesOut) {
  FakeTree tree;
  tree.set("locales/id.json", "{}");
  const auto catalogs = Catalogs::parse(tree.tree());
  ASSERT_TRUE(catalogs) << catalogs.error().text;
  // Falls back to the English text; T leaves the placeholder unfilled.
  EXPECT_EQ(catalogs->T("id", "updateCurrent"), "v{version}");
}

TEST(CatalogsLookup, FallsBackToEnglishThenToTheKey) {
  FakeTree tree;
  tree.set("locales/en.json", R"({"updateCurrent": "v{version}", "cancel": "Cancel", "quit": "Quit"})")
      .set("locales/de.json", R"({"cancel": "", "quit": "Beenden"})");
  const auto catalogs = Catalogs::parse(tree.tree());
  ASSERT_TRUE(catalogs) << catalogs.error().text;
  EXPECT_EQ(catalogs->T("de", "quit"), "Beenden");
  EXPECT_EQ(catalogs->T("de", "cancel"), "Cancel");  // empty in German
  EXPECT_EQ(catalogs->T("uk", "cancel"), "Cancel");  // absent in Ukrainian
  // The region plays no part in the lookup, and an unsupported language such as "fr" reads
  // English.
  EXPECT_EQ(catalogs->T("de_AT", "quit"), "Beenden");
  EXPECT_EQ(catalogs->T("fr", "quit"), "Quit");
  EXPECT_EQ(catalogs->T("de", "unknownKey"), "unknownKey");
  // A default-constructed Catalogs holds no texts, so even a key used above comes back as itself.
  EXPECT_EQ(Catalogs().T("de", "quit"), "quit");
}

TEST(CatalogsLookup, FormatReplacesEveryOccurrenceOfEachName) {
  FakeTree tree;
  tree.set("locales/en.json",
           R"({"updateCurrent": "v{version}", "both": "{code}: {version}, again {code}", "plain": "{code}"})");
  const auto catalogs = Catalogs::parse(tree.tree());
  ASSERT_TRUE(catalogs) << catalogs.error().text;
  EXPECT_EQ(catalogs->Format("en", "both", {{"code", "503"}, {"version", "1.2.3"}}), "503: 1.2.3, again 503");
  EXPECT_EQ(catalogs->Format("en", "plain", {}), "{code}");
  // A name counts only with both braces around it, so "cod" does not match the start of "{code}".
  EXPECT_EQ(catalogs->Format("en", "plain", {{"cod", "x"}}), "{code}");
  // Inserted text is not scanned again: the one "{code}" becomes two and stays so. Replacing until
  // none was left would never end.
  EXPECT_EQ(catalogs->Format("en", "plain", {{"code", "{code}{code}"}}), "{code}{code}");
}

}  // namespace
}  // namespace keln::i18n
