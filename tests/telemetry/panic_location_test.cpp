// A deliberate panic in a child process (tests/telemetry/panic_child.cpp) reaches the
// analytics stand-in with the source line it happened at, also from a stripped copy that
// finds its debug information through its debug link, and "unknown" when it finds none.
#include <gtest/gtest.h>

#include <fstream>

#include "core/process.hpp"
#include "support/capture_server.hpp"
#include "support/testing.hpp"

namespace murmurline::telemetry {
namespace {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// "panic_child.cpp:<line>" of the line marked "panic site: <mode>".
std::string expected_location(const std::string& mode) {
  std::ifstream src(testing::source_dir() / "tests/telemetry/panic_child.cpp");
  std::string line;
  for (int n = 1; std::getline(src, line); ++n)
    if (line.ends_with("// panic site: " + mode)) return "panic_child.cpp:" + std::to_string(n);
  ADD_FAILURE() << "no panic site marked for " << mode;
  return {};
}

void run_tool(const std::vector<std::string>& argv) {
  core::process::SpawnOptions o;
  o.argv = argv;
  auto r = core::process::run(o);
  ASSERT_TRUE(r && r->status == 0) << argv[0] << ": " << (r ? r->err : r.error());
}

class PanicLocation : public ::testing::Test {
 protected:
  // Runs a program that panics; the "location" of the app_panic event it sent.
  std::string panic(const stdfs::path& program, const std::string& mode) {
    server_.reset();
    core::process::SpawnOptions o;
    o.argv = {program.string(), server_.base(), mode};
    auto r = core::process::run(o);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->status, 134) << "the panic path ends in abort()\n" << r->err;
    // The usual panic message still follows the report.
    EXPECT_TRUE(r->err.starts_with("uncaught exception: ") ||
                r->err.starts_with("deliberate fatal error"))
        << r->err;
    for (const auto& req : server_.log()) {
      json body = json::parse(req["body"].get<std::string>());
      if (body["eventName"] == "app_panic") return body["props"]["location"];
    }
    ADD_FAILURE() << "no app_panic event\n" << r->err;
    return {};
  }

  // The debug information split off once for the suite, as scripts/install splits it
  // (compressed debug sections): compressing it is most of the suite's work.
  static void SetUpTestSuite() {
    split_ = new testing::TempDir;
    run_tool({"objcopy", "--only-keep-debug", "--compress-debug-sections",
              (testing::binary_dir() / "tests/telemetry/panic_child").string(),
              (split_->path() / "panic_child.debug").string()});
  }
  static void TearDownTestSuite() {
    delete split_;
    split_ = nullptr;
  }

  // A stripped copy at <prefix>/bin/panic_child whose debug link names panic_child.debug,
  // and the debug file itself at `debug_dir` (relative to the prefix), or nowhere.
  stdfs::path stripped_install(const std::optional<std::string>& debug_dir) {
    stdfs::path bin = prefix_.path() / "bin";
    stdfs::create_directories(bin);
    stdfs::path debug = prefix_.path() / "panic_child.debug";
    stdfs::path program = bin / "panic_child";
    stdfs::copy_file(split_->path() / "panic_child.debug", debug);
    run_tool({"objcopy", "--strip-all", "--add-gnu-debuglink=" + debug.string(), built_.string(),
              program.string()});
    if (debug_dir) {
      stdfs::path where = prefix_.path() / *debug_dir;
      stdfs::create_directories(where);
      stdfs::rename(debug, where / "panic_child.debug");
    } else {
      stdfs::remove(debug);
    }
    return program;
  }

  static inline testing::TempDir* split_ = nullptr;
  testing::TempHome home_;
  testing::EnvGuard dnt_{"DO_NOT_TRACK", std::nullopt},
      own_{"MURMURLINE_NO_TELEMETRY", std::nullopt};
  testing::CaptureServer server_;
  testing::TempDir prefix_;
  const stdfs::path built_ = testing::binary_dir() / "tests/telemetry/panic_child";
};

TEST_F(PanicLocation, TheReportNamesTheLineThatPanicked) {
  // library: thrown inside the C++ library; the report names the program's call into it.
  for (std::string mode : {"throw", "library", "thread", "fatal"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(panic(built_, mode), expected_location(mode));
  }
}

TEST_F(PanicLocation, AStrippedInstallationFollowsItsDebugLink) {
  // The debug file beside the program, in its .debug folder, or under <prefix>/lib/debug
  // mirroring the program's folder as Debian's debug packages do.
  const std::string bin_dir = (stdfs::canonical(prefix_.path()) / "bin").string();
  for (const std::string& dir :
       std::vector<std::string>{"bin", "bin/.debug", "lib/debug" + bin_dir}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(panic(stripped_install(dir), "throw"), expected_location("throw"));
    stdfs::remove_all(prefix_.path() / "bin");
    stdfs::remove_all(prefix_.path() / "lib");
  }
}

TEST_F(PanicLocation, WithoutDebugInformationTheLocationIsUnknown) {
  EXPECT_EQ(panic(stripped_install(std::nullopt), "throw"), "unknown");
}

}  // namespace
}  // namespace murmurline::telemetry
