/*
 * Checks the layout of a log line and the life of the log file: starting the sink moves the
 * previous log aside, records are written until it is stopped, and a size cap makes the file start
 * again. The sink belongs to the whole process, so each start is paired with a stop.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace mlog = murmurline::core::log;
using murmurline::testing::read_text;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;

TEST(LogFormat, UtcDateTimeTargetLevel) {
  // 365 days lead from the 1970 epoch to 1 January 1971, and 3661 seconds are 1 hour, 1 minute and
  // 1 second.
  auto t = std::chrono::system_clock::from_time_t(86400 * 365 + 3661);  // 1971-01-01 01:01:01 UTC
  EXPECT_EQ(mlog::format_line(t, mlog::Level::Warn, "murmurline_lib::ipc", "hello"),
            "[1971-01-01][01:01:01][murmurline_lib::ipc][WARN] hello");
}

TEST(LogFileSink, RecordsBeforeStartAreDroppedAndStartRotates) {
  TempDir dir;
  write_text(dir / "Murmurline.log", "previous run\n");
  mlog::info("t", "dropped before the sink starts");
  ASSERT_TRUE(mlog::start_file_sink({.dir = dir.path()}));
  mlog::info("t", "kept {}", 1);
  mlog::debug("t", "below the level");
  mlog::stop_file_sink();
  EXPECT_EQ(read_text(dir / "Murmurline-old.log"), "previous run\n");
  std::string now = read_text(dir / "Murmurline.log");
  EXPECT_NE(now.find("[t][INFO] kept 1\n"), std::string::npos);
  EXPECT_EQ(now.find("dropped"), std::string::npos);
  EXPECT_EQ(now.find("below"), std::string::npos);
}

TEST(LogFileSink, CapRestartsTheFileWithTheRecordThatCrossesIt) {
  TempDir dir;
  ASSERT_TRUE(mlog::start_file_sink({.dir = dir.path(), .cap_bytes = 200}));
  for (int i = 0; i < 5; ++i) mlog::info("t", "line {} {}", i, std::string(30, 'x'));
  mlog::stop_file_sink();
  std::string now = read_text(dir / "Murmurline.log");
  EXPECT_LE(now.size(), 200u);
  EXPECT_NE(now.find("line 4"), std::string::npos);
  EXPECT_EQ(now.find("line 0"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "Murmurline-old.log"));
}

// When Murmurline.log cannot be renamed (here Murmurline-old.log is a folder), the current
// log is kept and appended to; it still restarts once a line would pass the cap.
TEST(LogFileSink, AFailedRotationKeepsAppendingToTheCurrentLog) {
  TempDir dir;
  write_text(dir / "Murmurline.log", "previous run\n");
  // A file cannot be renamed over a folder, which makes the rotation fail.
  std::filesystem::create_directories(dir / "Murmurline-old.log" / "busy");
  ASSERT_TRUE(mlog::start_file_sink({.dir = dir.path(), .cap_bytes = 200}));
  mlog::info("t", "first");
  // Read while the sink is still running, so the record must have reached the file already.
  std::string now = read_text(dir / "Murmurline.log");
  EXPECT_TRUE(now.starts_with("previous run\n")) << now;
  EXPECT_NE(now.find("[t][INFO] first\n"), std::string::npos);
  for (int i = 0; i < 5; ++i) mlog::info("t", "line {} {}", i, std::string(30, 'x'));
  mlog::stop_file_sink();
  now = read_text(dir / "Murmurline.log");
  EXPECT_LE(now.size(), 200u);
  EXPECT_EQ(now.find("previous run"), std::string::npos);
  EXPECT_NE(now.find("line 4"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Murmurline-old.log" / "busy"));
}
