// The output rule of the real `murmurline` program where its users keep their files: FAT and
// exFAT images (USB sticks, SD cards) and an overlay, each mounted in a mount namespace of its
// own; a replaced file's permissions, owner and links; folders that refuse the last step.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_env.hpp"
#include "audio/wav.hpp"
#include "audio/wav_writer.hpp"
#include "cli/output_file.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::cli::test {
namespace {
namespace stdfs = std::filesystem;
namespace env = ::murmurline::testing::audio;
namespace mtest = ::murmurline::testing;
using json = nlohmann::json;
using mtest::EnvGuard;
using mtest::TempDir;

stdfs::path program() { return mtest::binary_dir() / "src" / "murmurline"; }

// Runs `argv` (the program's arguments after `prefix`, such as nsenter's or setpriv's).
core::process::Output run(const std::vector<std::string>& args,
                          const std::vector<std::string>& prefix = {}) {
  core::process::SpawnOptions o;
  o.argv = prefix;
  o.argv.push_back(program().string());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : core::process::Output{};
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A 0.2 s 16-bit tone at 22 050 Hz: converted, it is 3200 samples.
void write_input(const stdfs::path& p) {
  const auto samples = env::tone(4410, 22050);
  auto h = audio::wav::pcm16_header(1, 22050, static_cast<std::uint32_t>(2 * samples.size()));
  std::string bytes(h.begin(), h.end());
  for (auto s : env::to_s16(samples)) bytes.append(reinterpret_cast<const char*>(&s), 2);
  mtest::write_text(p, bytes);
}

// "" when `p` holds the input converted; else what is wrong.
std::string not_converted(const stdfs::path& p) {
  auto wav = audio::wav::read_wav_file(p);
  if (!wav) return p.string() + ": " + wav.error().display();
  if (wav->spec.sample_rate != 16000u || wav->samples.size() != 3200u)
    return fmt::format("{}: {} samples at {} Hz", p.string(), wav->samples.size(),
                       wav->spec.sample_rate);
  return "";
}

void expect_converted(const stdfs::path& p) { EXPECT_EQ(not_converted(p), ""); }

// A shell in a mount namespace of its own that mounts what `script` says and prints one line
// per mount ("NAME ready" or "NAME skip REASON"), then "done"; it unmounts when its standard
// input ends (so also when the test dies). Commands reach its mounts through nsenter.
class MountSpace {
 public:
  MountSpace(const stdfs::path& dir, const std::string& script) {
    core::process::SpawnOptions o;
    o.argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "cd \"$1\" || exit 1\n" + script +
                  "\necho done\nread _ignored\nfor m in $MOUNTED; do umount \"$m\"; done\n"
                  "for l in $LOOPS; do losetup -d \"$l\"; done\n",
              "sh",
              dir.string()};
    o.pipe_stdin = o.capture_stdout = true;
    auto child = core::process::spawn(o);
    if (!child) {
      why_ = "cannot start unshare: " + child.error();
      return;
    }
    child_ = std::move(*child);
    std::string buf;
    for (;;) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      ::poll(&p, 1, -1);  // the test's own time-out is the hang guard
      char chunk[512];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      if (buf.ends_with("done\n")) break;
    }
    for (std::size_t at = 0; at < buf.size();) {
      auto nl = buf.find('\n', at);
      std::string line = buf.substr(at, nl - at);
      at = nl == std::string::npos ? buf.size() : nl + 1;
      if (auto sp = line.find(' '); sp != std::string::npos) {
        const std::string name = line.substr(0, sp), rest = line.substr(sp + 1);
        if (rest.starts_with("ready"))
          ready_[name] = rest.size() > 6 ? rest.substr(6) : "";
        else if (rest.starts_with("skip "))
          skipped_[name] = rest.substr(5);
      }
    }
    if (!buf.ends_with("done\n")) why_ = "the mount namespace's shell ended: " + buf;
  }
  ~MountSpace() {
    child_.close_stdin();
    if (child_.pid() > 0) child_.wait();
  }
  // Empty when `name` is mounted; else why not, in one line.
  std::string why_not(const std::string& name) const {
    if (!why_.empty()) return why_;
    if (ready_.contains(name)) return "";
    auto it = skipped_.find(name);
    return it != skipped_.end() ? it->second : "the mount script said nothing of " + name;
  }
  std::string driver(const std::string& name) const {
    auto it = ready_.find(name);
    return it != ready_.end() ? it->second : "";
  }
  std::vector<std::string> enter() const {
    return {"nsenter", "-t", std::to_string(child_.pid()), "-m", "--"};
  }
  // Runs `body` in a child process inside the namespace: its words, "" when all is well.
  std::string inside(const std::function<std::string()>& body) const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int ns = ::open(fmt::format("/proc/{}/ns/mnt", child_.pid()).c_str(), O_RDONLY);
      std::string said =
          ns >= 0 && ::setns(ns, CLONE_NEWNS) == 0 ? body() : std::string("setns failed");
      (void)!::write(fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
      said.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? said : "the child died: " + said;
  }

 private:
  core::process::Child child_;
  std::string why_;
  std::map<std::string, std::string> ready_;  // mounted, and by which driver
  std::map<std::string, std::string> skipped_;
};

// The kernel's driver where it has one, else FUSE (fusefat; exfat-fuse on a loop device, as
// it wants a block device when run by root).
const char* kStickScript = R"sh(MOUNTED= LOOPS=
mkdir fat exfat
if ! truncate -s 40M fat.img || ! mkfs.vfat -F 32 fat.img >/dev/null 2>&1; then
  echo "fat skip mkfs.vfat failed (dosfstools missing?)"
elif mount -t vfat -o loop fat.img fat 2>/dev/null; then
  MOUNTED="$MOUNTED fat"; echo "fat ready"
elif fusefat -o rw+ fat.img fat >/dev/null 2>&1; then
  MOUNTED="$MOUNTED fat"; echo "fat ready fusefat"
else
  echo "fat skip neither the kernel's vfat nor fusefat can mount a FAT image here"
fi
if ! truncate -s 40M exfat.img || ! mkfs.exfat exfat.img >/dev/null 2>&1; then
  echo "exfat skip mkfs.exfat failed (exfatprogs missing?)"
elif mount -t exfat -o loop exfat.img exfat 2>/dev/null; then
  MOUNTED="$MOUNTED exfat"; echo "exfat ready"
elif loop=$(losetup -f --show exfat.img 2>/dev/null) && LOOPS="$loop" &&
     mount.exfat-fuse "$loop" exfat >/dev/null 2>&1; then
  MOUNTED="$MOUNTED exfat"; echo "exfat ready"
else
  echo "exfat skip neither the kernel's exfat nor exfat-fuse can mount an exFAT image here"
fi)sh";

class Sticks : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    env::install_audio_home();
    dir_ = new TempDir;
    write_input(*dir_ / "in.wav");
    space_ = new MountSpace(dir_->path(), kStickScript);
  }
  static void TearDownTestSuite() {
    delete space_;
    delete dir_;
  }
  void SetUp() override {
    if (auto why = space_->why_not(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  static stdfs::path in() { return *dir_ / "in.wav"; }
  static stdfs::path stick() { return *dir_ / GetParam(); }

  static TempDir* dir_;
  static MountSpace* space_;
};
TempDir* Sticks::dir_ = nullptr;
MountSpace* Sticks::space_ = nullptr;

// The MCP server on standard input and output, in the namespace.
json mcp_call(const std::vector<std::string>& prefix, const json& arguments) {
  core::process::SpawnOptions o;
  o.argv = prefix;
  o.argv.push_back(program().string());
  o.argv.push_back("mcp");
  o.pipe_stdin = o.capture_stdout = true;
  auto child = core::process::spawn(o);
  EXPECT_TRUE(child);
  if (!child) return json();
  const std::string line = json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "tools/call"},
                                {"params", {{"name", "transcode"}, {"arguments", arguments}}}}
                               .dump() +
                           "\n";
  EXPECT_EQ(::write(child->stdin_fd(), line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  child->close_stdin();
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  child->wait();
  return json::parse(out.substr(0, out.find('\n')), nullptr, false)["result"];
}

// A new output on a stick: transcode, record --output and the MCP tool each write it, and an
// existing one is kept or replaced as asked; nothing else is left there.
TEST_P(Sticks, ANewOutputIsWrittenByEveryCommand) {
  const auto ns = space_->enter();
  const auto out = stick() / "new.wav";
  // fusefat (0.1a) mis-writes repeated rewrites of a file's first bytes, such as the WAV
  // header's sizes, and a write into a file renamed while open adds a stray entry "~N" (which
  // it then cannot remove): there the files' lengths and names are what is checked.
  const bool whole = space_->driver(GetParam()) != "fusefat";
  auto converted = [&](const stdfs::path& p) {
    return space_->inside([&]() -> std::string {
      if (whole) return not_converted(p);
      std::error_code ec;
      auto size = stdfs::file_size(p, ec);
      return size == 44 + 2 * 3200 ? "" : fmt::format("{}: {} bytes", p.string(), size);
    });
  };
  auto made = run({"transcode", in().string(), out.string()}, ns);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(converted(out), "");
  auto again = run({"transcode", in().string(), out.string()}, ns);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "murmurline: " + out.string() +
                           " already exists; choose another file, or add --force to replace it\n");
  auto forced = run({"transcode", "--force", in().string(), out.string()}, ns);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(converted(out), "");

  json tool = mcp_call(ns, {{"input", in().string()}, {"output", (stick() / "mcp.wav").string()}});
  EXPECT_EQ(tool["isError"], false) << tool;
  EXPECT_EQ(converted(stick() / "mcp.wav"), "");

  TempDir home;
  EnvGuard own_home("MURMURLINE_HOME", home.path().string());
  auto raw = home / "mic.raw";
  env::write_raw_f32(raw, env::tone(8000, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto take = stick() / "take.wav";
  auto started = run({"record", "--output", take.string(), "--device", "testmic"}, ns);
  ASSERT_EQ(started.status, 0) << started.err;
  auto stopped = run({"stop"}, ns);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(space_->inside([&]() -> std::string {
    if (whole ? !audio::wav::read_wav_file(take) : stdfs::file_size(take) < 44)
      return "the recording is not a valid WAV file";
    auto names = names_in(stick());
    if (!whole) std::erase_if(names, [](const std::string& n) { return n.starts_with("~"); });
    if (names != std::set<std::string>{"new.wav", "mcp.wav", "take.wav"})
      return fmt::format("the folder holds {}", fmt::join(names, ", "));
    return "";
  }),
            "");
}

// The writer itself on the stick: a name that someone else takes meanwhile is theirs, and a
// file that is dropped leaves nothing.
TEST_P(Sticks, ANameTakenMeanwhileIsNeverReplaced) {
  const auto dir = stick() / "race";
  std::string said = space_->inside([&]() -> std::string {
    stdfs::create_directories(dir);
    const auto out = dir / "out.wav";
    {
      auto f = OutputFile::create(out, {});
      if (!f) return "create: " + f.error().text;
    }
    if (!names_in(dir).empty()) return "a dropped file left names behind";
    {
      auto f = OutputFile::create(out, {});
      if (!f) return "create: " + f.error().text;
      if (::write(f->fd(), "ours", 4) != 4) return "write failed";
      // Whatever holds the name now (a placeholder of the writer's own, or nothing) gives
      // way to someone else's file.
      std::error_code ec;
      stdfs::remove(out, ec);
      mtest::write_text(out, "theirs");
      auto c = f->commit();
      if (c) return "the commit replaced a file that appeared meanwhile";
      if (c.error().problem != OutputProblem::Exists) return "commit: " + c.error().text;
    }
    if (mtest::read_text(out) != "theirs") return "their file was changed";
    if (names_in(dir) != std::set<std::string>{"out.wav"}) return "names were left behind";
    stdfs::remove(out);
    {
      auto f = OutputFile::create(out, {});
      if (!f) return "create: " + f.error().text;
      if (::write(f->fd(), "ours", 4) != 4) return "write failed";
      if (auto c = f->commit(); !c) return "commit: " + c.error().text;
    }
    if (mtest::read_text(out) != "ours") return "the committed file does not hold its bytes";
    if (names_in(dir) != std::set<std::string>{"out.wav"}) return "names were left behind";
    return "";
  });
  EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Sticks, ::testing::Values("fat", "exfat"),
                         [](const auto& info) { return info.param; });

// ---- replacing a file --------------------------------------------------------------------

struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// --force keeps what the user set on the file it replaces, and refuses a file with other
// hard links (which would keep the old content) on every command.
TEST(Replacing, KeepsPermissionsAndOwnerAndRefusesAFileWithOtherLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  write_input(dir / "in.wav");
  const mode_t old_umask = ::umask(022);
  struct Case {
    std::string name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"private.wav", 0600, 0, 0},
      {"users.wav", 0664, 65534, 65534},
      {"theirs.wav", 0640, 65534, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = dir / c.name;
    mtest::write_text(p, "old");
    ASSERT_EQ(::chown(p.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = run({"transcode", "--force", (dir / "in.wav").string(), p.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_converted(p);
    const auto st = stat_of(p);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
  ::umask(old_umask);

  mtest::write_text(dir / "linked.wav", "old");
  stdfs::create_hard_link(dir / "linked.wav", dir / "other-name.wav");
  const std::string refused =
      (dir / "linked.wav").string() +
      " has 1 other hard link, which replacing it would leave with the old content; remove that "
      "link first, or write the output to another file";
  auto t = run({"transcode", "--force", (dir / "in.wav").string(), (dir / "linked.wav").string()});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "murmurline: " + refused + "\n");
  TempDir home;
  EnvGuard own_home("MURMURLINE_HOME", home.path().string());
  auto r = run({"record", "--force", "--output", (dir / "linked.wav").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "murmurline: " + refused + "\n");
  EXPECT_EQ(mtest::read_text(dir / "linked.wav"), "old");
  EXPECT_EQ(stat_of(dir / "linked.wav").st_nlink, 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"in.wav", "private.wav", "users.wav", "theirs.wav", "linked.wav",
                                   "other-name.wav"}));
}

// A folder that refuses the output is named, and a folder that could not take the last step
// is refused before any work, with nothing left in it.
TEST(Folders, ARefusalCausedByTheFolderNamesTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto in = dir / "in.wav";
  write_input(in);
  const auto closed = dir / "roots", sticky = dir / "shared";
  for (const auto& d : {closed, sticky}) stdfs::create_directory(d);
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  mtest::write_text(sticky / "theirs.wav", "theirs");
  ASSERT_EQ(::chown((sticky / "theirs.wav").c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod((sticky / "theirs.wav").c_str(), 0666), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid", "65534",
                                              "--regid", "65534",   "--clear-groups"};
  struct Case {
    std::vector<std::string> prefix;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {as_nobody,
       {"transcode", in.string(), (closed / "x.wav").string()},
       "cannot write " + (closed / "x.wav").string() +
           ": this user may not create files in the folder " + closed.string() +
           " (Permission denied)"},
      {as_nobody,
       {"transcode", "--force", in.string(), (sticky / "theirs.wav").string()},
       "cannot replace " + (sticky / "theirs.wav").string() + ": the folder " + sticky.string() +
           " is sticky, where only a file's owner may replace it, and the file belongs to "
           "another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args, c.prefix);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "murmurline: " + c.error + "\n");
  }
  EXPECT_TRUE(names_in(closed).empty());
  EXPECT_EQ(names_in(sticky), std::set<std::string>{"theirs.wav"});
  EXPECT_EQ(mtest::read_text(sticky / "theirs.wav"), "theirs");
}

core::process::Output run_tool(const std::vector<std::string>& argv) {
  core::process::SpawnOptions o;
  o.argv = argv;
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  return r ? *r : core::process::Output{.status = 127, .out = "", .err = r.error()};
}

// An append-only folder (chattr +a) takes a new name but renames nothing: replacing a file
// there is refused before the input is read, and nothing is left in it.
TEST(Folders, AFolderThatCannotTakeTheLastStepIsRefusedAtOnce) {
  TempDir dir;
  const auto in = dir / "in.wav", append = dir / "append";
  write_input(in);
  stdfs::create_directory(append);
  mtest::write_text(append / "old.wav", "old");
  if (auto a = run_tool({"chattr", "+a", append.string()}); a.status != 0)
    GTEST_SKIP() << "cannot make a folder append-only here: " << a.err;
  auto replaced = run({"transcode", "--force", in.string(), (append / "old.wav").string()});
  auto made = run({"transcode", in.string(), (append / "new.wav").string()});
  const auto left = names_in(append);
  run_tool({"chattr", "-a", append.string()});
  EXPECT_EQ(replaced.status, 1);
  EXPECT_EQ(replaced.err, "murmurline: cannot write " + (append / "old.wav").string() +
                              ": the folder " + append.string() +
                              " is append-only (chattr +a): a file can be added there but not "
                              "renamed, which putting the finished file in place needs\n");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(mtest::read_text(append / "old.wav"), "old");
  EXPECT_EQ(left, (std::set<std::string>{"old.wav", "new.wav"}));
}

// The MCP tool's output is a JSON string, which may hold U+0000: the name is refused, not
// written cut at the NUL.
TEST(Folders, AnOutputNameWithANulIsRefused) {
  TempDir dir;
  write_input(dir / "in.wav");
  const std::string out = (dir / "cut.wav").string() + std::string(1, '\0') + ".txt";
  json r = mcp_call({}, {{"input", (dir / "in.wav").string()}, {"output", out}});
  EXPECT_EQ(r["isError"], true) << r;
  EXPECT_NE(r.dump().find("holds a NUL character (U+0000)"), std::string::npos) << r;
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"in.wav"});
}

// An overlay shows a file of its layers under a device and inode of its own: the file is still
// the input, named through the overlay or through its layer.
TEST(Folders, TheInputSeenThroughAnOverlayIsStillTheInput) {
  TempDir dir;
  for (const char* d : {"lower", "upper", "work", "merged"}) stdfs::create_directory(dir / d);
  write_input(dir / "upper" / "up.wav");
  write_input(dir / "lower" / "low.wav");
  const std::string up = mtest::read_text(dir / "upper" / "up.wav"),
                    low = mtest::read_text(dir / "lower" / "low.wav");
  MountSpace space(dir.path(),
                   "if mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work "
                   "merged 2>/dev/null; then MOUNTED=merged; echo 'overlay ready'; else "
                   "echo 'overlay skip this kernel mounts no overlay here'; fi");
  if (auto why = space.why_not("overlay"); !why.empty()) GTEST_SKIP() << why;
  const auto m = dir / "merged";
  const std::pair<stdfs::path, stdfs::path> pairs[] = {
      {m / "up.wav", dir / "upper" / "up.wav"},
      {dir / "upper" / "up.wav", m / "up.wav"},
      {m / "low.wav", dir / "lower" / "low.wav"},
  };
  for (const auto& [in, out] : pairs) {
    SCOPED_TRACE(in.string() + " -> " + out.string());
    auto r = run({"transcode", "--force", in.string(), out.string()}, space.enter());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "murmurline: " + out.string() +
                         " is the input file itself; write the output to another file\n");
  }
  EXPECT_EQ(mtest::read_text(dir / "upper" / "up.wav"), up);
  EXPECT_EQ(mtest::read_text(dir / "lower" / "low.wav"), low);
  EXPECT_EQ(space.inside([&] { return mtest::read_text(m / "up.wav") == up ? "" : "changed"; }),
            "");
}

}  // namespace
}  // namespace murmurline::cli::test
