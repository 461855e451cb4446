// Each library the program opens on first use, hidden: a broken copy under its name on
// LD_LIBRARY_PATH, which the loader takes before the system's. The feature that needs it must
// say that the library could not be loaded, and why, in the words it uses for its other
// failures; a paste must not send the user to look at the display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace mt = murmurline::testing;
namespace fs = std::filesystem;

namespace {

struct Hidden {
  const char* soname;
  std::vector<std::string> args;  // "$PROBE", "$PROGRAM" and "$DIR" are filled in
  // The feature's error, "{}" where the library's name and the loader's reason go.
  std::string form;
};

const Hidden kCases[] = {
    {"libxdo.so.3", {"$PROBE", "paste"}, "no connection could be established: ({})\n"},
    {"libcurl.so.4",
     {"$PROBE", "http", "http://127.0.0.1:9/"},
     "failed to create the HTTP client: {}\n"},
    {"libcurl.so.4", {"$PROBE", "page-fetch", "http://localhost:9/"}, "{}\n"},
    {"libcurl.so.4",
     {"$PROBE", "hosted", "http://127.0.0.1:9/v1"},
     "Failed to create the HTTP client: {}\n"},
    {"libcurl.so.4",
     {"$PROBE", "import-repo", "http://127.0.0.1:9", "acct/repo", "model.onnx"},
     R"({"code":"NetworkError","message":"Network error: Could not create HTTP client: {}"})"
     "\n"},
    // The app's run files say it runs: the command line must not blame the app.
    {"libcurl.so.4", {"$PROGRAM", "health"}, "murmurline: could not start an HTTP client: {}\n"},
    {"libsndfile.so.1",
     {"$PROGRAM", "transcode", "$DIR/notes.txt", "$DIR/out.wav"},
     "murmurline: cannot read $DIR/notes.txt: {}\n"},
    {"libsoxr.so.0",
     {"$PROGRAM", "transcode", "$DIR/48k.wav", "$DIR/out.wav"},
     "murmurline: cannot resample from 48000 Hz: {}\n"},
};

void PrintTo(const Hidden& c, std::ostream* os) {
  *os << c.soname << ":";
  for (const auto& a : c.args) *os << " " << a;
}

void fill(std::string& s, const std::string& key, const std::string& value) {
  for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size()))
    s.replace(at, key.size(), value);
}

class HiddenLibrary : public ::testing::TestWithParam<Hidden> {};

TEST_P(HiddenLibrary, TheFeatureSaysTheLibraryCouldNotBeLoadedAndWhy) {
  const Hidden& c = GetParam();
  mt::TempHome home;
  mt::TempDir hide, work;
  mt::write_text(hide / c.soname, "");  // not a library: the loader refuses it
  // A file only libsndfile could read, and a WAV that needs resampling (read without it).
  mt::write_text(work / "notes.txt", "not audio");
  const auto header = murmurline::audio::wav::pcm16_header(1, 48000, 9600);
  mt::write_text(work / "48k.wav",
                 std::string(header.begin(), header.end()) + std::string(9600, '\0'));

  const fs::path run = home.home() / ".murmurline/run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  mt::write_text(run / "ipc-state.json", R"({"state":"running"})");
  mt::write_text(run / "ipc-token", std::string(64, 'a'));

  murmurline::core::process::SpawnOptions o;
  for (std::string a : c.args) {
    fill(a, "$PROBE", (mt::binary_dir() / "tests/hidden_libraries/lazy_library_probe").string());
    fill(a, "$PROGRAM", (mt::binary_dir() / "src/murmurline").string());
    fill(a, "$DIR", work.path().string());
    o.argv.push_back(a);
  }
  // First on the path; whatever the environment had stays after it.
  const char* path = std::getenv("LD_LIBRARY_PATH");
  o.extra_env = {
      {"LD_LIBRARY_PATH", hide.path().string() + (path && *path ? std::string(":") + path : "")}};
  o.remove_env = {"WSL_DISTRO_NAME", "WSL_INTEROP"};  // the paste takes the X11 road
  o.cwd = work.path();
  o.capture_stdout = o.capture_stderr = true;
  auto r = murmurline::core::process::run(o);
  ASSERT_TRUE(r) << r.error();

  std::string want = c.form;
  fill(want, "$DIR", work.path().string());
  fill(want, "{}",
       std::string(c.soname) + " could not be loaded: " + (hide / c.soname).string() +
           ": file too short");
  EXPECT_EQ(r->out + r->err, want) << "status " << r->status;
  EXPECT_FALSE(fs::exists(work / "out.wav"));
}

std::string case_name(const ::testing::TestParamInfo<Hidden>& info) {
  std::string name = std::to_string(info.index) + "_";
  for (const char* p = info.param.soname; *p && *p != '.'; ++p) name += *p;
  return name + "_" + info.param.args.at(1).substr(0, info.param.args.at(1).find('-'));
}

INSTANTIATE_TEST_SUITE_P(Libraries, HiddenLibrary, ::testing::ValuesIn(kCases), case_name);

}  // namespace
