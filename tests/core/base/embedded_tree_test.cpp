/*
 * Checks lookup in a tree of embedded files, first on a small constexpr table and then on the
 * front end built into the program. Folders have no entries of their own; they follow from the
 * paths of the files below them.
 */
#include "core/base/embedded_tree.h"

#include <gtest/gtest.h>

namespace keln {
namespace {

// The paths stand in byte order: '-' (0x2D) sorts before '/' (0x2F), so "assets-old.txt" precedes
// the entries under "assets/" and shares their prefix without being in that folder.
constexpr EmbeddedFile files[] = {
    {"a.txt", "A"},
    {"assets-old.txt", "old"},
    {"assets/icons/power.svg", "<svg/>"},
    {"assets/world.svg", "world"},
};
constexpr EmbeddedTree tree{std::span(files)};

TEST(EmbeddedTree, FindsFilesAndKnowsFolders) {
  EXPECT_EQ(tree.file("assets/world.svg"), "world");
  EXPECT_EQ(tree.file("assets/icons/power.svg"), "<svg/>");
  EXPECT_FALSE(tree.file("assets"));
  EXPECT_FALSE(tree.file("missing"));

  EXPECT_TRUE(tree.isFolder(""));
  EXPECT_TRUE(tree.isFolder("assets"));
  EXPECT_TRUE(tree.isFolder("assets/icons"));
  EXPECT_FALSE(tree.isFolder("assets/"));
  EXPECT_FALSE(tree.isFolder("asset"));
  EXPECT_FALSE(tree.isFolder("a.txt"));
  EXPECT_FALSE(tree.isFolder("assets/world.svg"));
}

TEST(EmbeddedTree, TheBuiltInFrontEndHoldsThePageAndItsAssets) {
  const auto& web = embedded::web();
  for (const char* path : {"index.html", "app.js", "style.css", "analytics.js", "analytics-protocol.js",
                           "assets/brand.svg", "assets/google-g.png", "assets/mono.ttf", "assets/icons/power.svg"}) {
    EXPECT_TRUE(web.file(path)) << path;
  }
  EXPECT_TRUE(web.isFolder("assets/icons"));
  const auto png = web.file("assets/google-g.png");
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace keln
