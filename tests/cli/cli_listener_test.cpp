// Who counts as this user's process of this program: the build ID it compares, against
// binutils' reading of the same files, and real processes of each kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cli/program_identity.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::cli::identity {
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

// A python3 process that waits for its standard input to end, as another user when `uid` is
// given (and this process may change to it).
core::process::Child python_waiting(std::optional<int> uid) {
  std::string code = "import os,sys\n";
  if (uid) code += "os.setuid(" + std::to_string(*uid) + ")\n";
  code += "sys.stdout.write('ready\\n'); sys.stdout.flush(); sys.stdin.read()\n";
  core::process::SpawnOptions o;
  o.argv = {"python3", "-c", code};
  o.pipe_stdin = true;
  o.capture_stdout = true;
  auto child = core::process::spawn(o);
  EXPECT_TRUE(child) << child.error();
  char buf[6];
  EXPECT_EQ(::read(child->stdout_fd(), buf, sizeof buf), 6);  // it has changed its user
  return std::move(*child);
}

TEST(ProcessIdentity, TellsThisProgramFromOthersAndFromOtherUsers) {
  using enum Match;
  EXPECT_EQ(identify_process(::getpid()).match, ThisProgram);
  EXPECT_TRUE(is_this_program(::getpid()));

  // A child of this very executable (the same file) is this program too.
  pid_t same = ::fork();
  if (same == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(identify_process(same).match, ThisProgram);
  ::kill(same, SIGKILL);
  ::waitpid(same, nullptr, 0);
  // An ended process cannot be told, so it is never trusted.
  EXPECT_EQ(identify_process(same).match, Unknown);
  EXPECT_FALSE(is_this_program(same));
  EXPECT_EQ(identify_process(0).match, Unknown);

  auto other = python_waiting(std::nullopt);
  auto who = identify_process(other.pid());
  EXPECT_EQ(who.match, OtherProgram) << who.detail;
  EXPECT_NE(who.detail.find("runs another program"), std::string::npos) << who.detail;
  other.close_stdin();
  other.wait();

  if (::geteuid() == 0) {
    auto stranger = python_waiting(65534);
    who = identify_process(stranger.pid());
    EXPECT_EQ(who.match, OtherUser) << who.detail;
    EXPECT_NE(who.detail.find("belongs to user 65534"), std::string::npos) << who.detail;
    stranger.close_stdin();
    stranger.wait();
  }
}

}  // namespace
}  // namespace murmurline::cli::identity
