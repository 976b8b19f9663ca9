/*
 * Runs both clean-up rules over tables of input and expected text. Similar inputs in the two
 * tables show where the rules part: CleanPath resolves dots, CollapseSlashes leaves them in place.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, RemovesDoubledAndTrailingSlashesAndDots) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/mnt/mmc/", "/mnt/mmc"},
      {"/mnt//mmc", "/mnt/mmc"},
      {"/mnt/./mmc/.", "/mnt/mmc"},
      {"/a/b/../c/", "/a/c"},
      {"/../a", "/a"},
      {"", "."},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"/", "/"},
      {"//", "/"},
      {"./", "."},
      {"a/", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::CleanPath(c.in), c.out) << c.in;
}

TEST(CollapseSlashes, MergesSeparatorsAndDropsATrailingOneButKeepsEveryPart) {
  // "//" merges to "/", which stays because a trailing slash is dropped only from longer texts.
  // Empty text stays empty here, where CleanPath gives ".".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/mnt//mmc///a.mp4", "/mnt/mmc/a.mp4"},
      {"/mnt/mmc/", "/mnt/mmc"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"a//b/", "a/b"},
      {"/mnt/./mmc/../x", "/mnt/./mmc/../x"},  // dots are the open call's business
      {"rec.mp4", "rec.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::CollapseSlashes(c.in), c.out) << c.in;
}

}  // namespace
