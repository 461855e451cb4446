/*
 * Sets the fake library's environment for each case, probes, and compares the name and the memory
 * in MiB, or the lack of a result. The cases run in turn in one process, so a failure or an
 * earlier answer that stuck would break a later case.
 */
#include "gpu_probe/gpu_probe.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace gp = murmurline::gpu_probe;
namespace mt = murmurline::testing;

TEST(GpuProbe, ReportsTheFirstGpuOnEveryCall) {
  struct Case {
    const char* total;
    const char* name;
    const char* fail;
    // Bytes become whole MiB, rounded down: 8589934591 / 1048576 is just under 8192 and gives
    // 8191.
    std::optional<std::uint64_t> vram_mb;
  } cases[] = {
      {"8589934592", "NVIDIA GeForce RTX 4070", nullptr, 8192},
      {"8589934591", "NVIDIA GeForce RTX 4070", nullptr, 8191},
      {"8589934592", "bad \xff name", nullptr, std::nullopt},
      {"8589934592", "X", "handle", std::nullopt},
      {"8589934592", "X", "name", std::nullopt},
      {"8589934592", "X", "memory", std::nullopt},
      {"4294967296", "Ünïcode GPU", nullptr, 4096},  // works again after failures
  };
  for (const auto& c : cases) {
    mt::EnvGuard total("FAKE_NVML_TOTAL", c.total), name("FAKE_NVML_NAME", c.name);
    mt::EnvGuard fail("FAKE_NVML_FAIL", c.fail ? std::optional<std::string>(c.fail) : std::nullopt);
    auto r = gp::gpu_probe_cached();
    ASSERT_EQ(r.has_value(), c.vram_mb.has_value()) << c.name << " " << (c.fail ? c.fail : "");
    if (r) {
      EXPECT_EQ(r->vram_mb, *c.vram_mb);
      EXPECT_EQ(r->name, c.name);
    }
  }
}
