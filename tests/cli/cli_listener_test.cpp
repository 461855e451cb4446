// The build ID the listener check compares, against binutils' reading of the same files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "cli/listener.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::cli::listener {
namespace {
namespace stdfs = std::filesystem;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> build_id_of(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  auto id = elf_build_id(fd);
  ::close(fd);
  return id;
}

TEST(ListenerCheck, ReadsTheBuildIdReadelfReads) {
  testing::TempDir dir;
  const stdfs::path self = stdfs::read_symlink("/proc/self/exe");
  std::string head(64, '\0');
  std::ifstream(self, std::ios::binary).read(head.data(), 64);
  testing::write_text(dir / "header-only", head);  // an ELF header whose segments are cut off
  testing::write_text(dir / "script", "#!/bin/sh\n");
  for (const stdfs::path& p : {self, stdfs::path("/usr/bin/python3")}) {
    SCOPED_TRACE(p.string());
    core::process::SpawnOptions o;
    o.argv = {"readelf", "-n", p.string()};
    auto r = core::process::run(o);
    ASSERT_TRUE(r) << r.error();
    auto at = r->out.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << r->out;
    std::string expected = r->out.substr(at + 10, r->out.find('\n', at) - at - 10);
    auto id = build_id_of(p);
    ASSERT_TRUE(id);
    EXPECT_EQ(hex(*id), expected);
  }
  EXPECT_FALSE(build_id_of(dir / "header-only"));
  EXPECT_FALSE(build_id_of(dir / "script"));
}

}  // namespace
}  // namespace murmurline::cli::listener
