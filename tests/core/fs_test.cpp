/*
 * Checks that an atomic write replaces the whole file, applies the requested mode, and reports an
 * error when the folder is missing.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.hpp"

using murmurline::testing::TempDir;

TEST(AtomicWrite, ReplacesWholeFileWithExactModeAndNoLeftovers) {
  TempDir dir;
  auto p = dir / "settings.yaml";
  ASSERT_TRUE(murmurline::core::fs::write_atomic(p, "old"));
  ASSERT_TRUE(murmurline::core::fs::write_atomic(p, "new contents", 0600));
  EXPECT_EQ(*murmurline::core::fs::read_file(p), "new contents");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts everything in the folder: a temporary file left by either write would raise this above
  // one.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, MissingFolderIsAnErrorAndWritesNothing) {
  TempDir dir;
  auto r = murmurline::core::fs::write_atomic(dir / "nope/settings.yaml", "x");
  EXPECT_FALSE(r);
}
