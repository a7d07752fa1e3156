/*
 * Checks resolveAsset against a small hand-made tree: exact files, an escaped path, the fallback
 * to the page and the cases that give nothing. One table drives most lookups, and a shortened tree
 * covers the fallback when there is no page.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace quillnet::shell {
namespace {

// Keep this sorted by path, since find does a binary search. index.html must also stay last,
// because a test leaves it out by lowering the count.
const AssetFile kFiles[] = {
    {"assets/app.js", "js"},
    {"assets/flags/de.svg", "<svg/>"},
    {"index.html", "<html>"},
};
const AssetTree kTree{kFiles, 3};

TEST(AssetsTest, ServesFilesAndFallsBackForDocumentPaths) {
  struct Case {
    const char* path;
    const char* data;  // nullptr: not found
    const char* mime;
  };
  const Case cases[] = {
      {"/", "<html>", "text/html; charset=utf-8"},
      {"", "<html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>", "text/html; charset=utf-8"},
      {"/assets/app.js?v=2#x", "js", "text/javascript; charset=utf-8"},
      {"/assets/flags/de.svg", "<svg/>", "image/svg+xml"},
      {"/assets/flags/d%65.svg", "<svg/>", "image/svg+xml"},
      // The page routes by path: documents fall back to index.html.
      {"/settings", "<html>", "text/html; charset=utf-8"},
      {"/speedtest?from=home", "<html>", "text/html; charset=utf-8"},
      {"/a/b/c", "<html>", "text/html; charset=utf-8"},
      // A missing file is a 404, not the page: a broken script must not load HTML.
      {"/assets/missing.js", nullptr, nullptr},
      {"/favicon.ico", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto served = resolveAsset(kTree, c.path);
    if (!c.data) {
      EXPECT_FALSE(served.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(served.has_value()) << c.path;
    EXPECT_EQ(served->data, c.data) << c.path;
    EXPECT_EQ(served->mime, c.mime) << c.path;
  }
}

TEST(AssetsTest, TreeWithoutIndexServesNoFallback) {
  // Count 2 ends the tree before index.html, so "/settings" has nothing to fall back to while
  // app.js is still found directly.
  const AssetTree tree{kFiles, 2};
  EXPECT_FALSE(resolveAsset(tree, "/settings").has_value());
  EXPECT_TRUE(resolveAsset(tree, "/assets/app.js").has_value());
}

}  // namespace
}  // namespace quillnet::shell
