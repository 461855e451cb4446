/*
 * Probes twice and expects no GPU both times, with one log line in total: the second call must not
 * log again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/log.hpp"
#include "gpu_probe/gpu_probe.hpp"

namespace mlog = murmurline::core::log;

TEST(GpuProbe, NoLibraryMeansNoGpuAndOneLogLine) {
  std::vector<std::string> lines;
  mlog::set_observer([&](mlog::Level, std::string_view target, std::string_view msg) {
    if (target == "murmurline_lib::gpu_probe") lines.emplace_back(msg);
  });
  EXPECT_FALSE(murmurline::gpu_probe::gpu_probe_cached());
  EXPECT_FALSE(murmurline::gpu_probe::gpu_probe_cached());
  // The observer captures the local lines by reference, so it is removed before they go.
  mlog::set_observer(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("[gpu_probe] NVML init failed (no NVIDIA GPU or broken driver): "))
      << lines[0];
}
