/*
 * Gives tests a private filesystem and environment and undoes both when the guards leave scope.
 * TempHome's folder is made before the variables are pointed into it; members are destroyed in
 * reverse order, so the variables are restored before the folder goes. The environment is shared
 * by the whole process, so nested guards on one variable must end in reverse order.
 */
#include "support/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murmurline::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the template has
  // to be a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/murmur-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the owner's rights on this folder, which would block the removal.
  // The error_code overloads keep filesystem errors from throwing out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate getenv's pointer. An empty old_ means the variable
  // was unset, which differs from set to "".
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      config_("XDG_CONFIG_HOME", (dir_.path() / ".config").string()),
      data_("XDG_DATA_HOME", (dir_.path() / ".local/share").string()),
      cache_("XDG_CACHE_HOME", (dir_.path() / ".cache").string()),
      mhome_("MURMURLINE_HOME", (dir_.path() / ".murmurline").string()),
      // Per-user sockets (the single-instance hand-off, among others) live in the runtime
      // folder: tests running side by side must not meet each other's.
      runtime_("XDG_RUNTIME_DIR", (dir_.path() / "run").string()) {
  fs::create_directories(runtime());
  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "read_text: cannot open " << p;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  // A bare file name has no parent, and there is then no folder to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {
fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set (run the tests through ctest)");
  return v;
}
}  // namespace

fs::path fixtures_dir() { return env_path("MURMUR_FIXTURES_DIR"); }
fs::path source_dir() { return env_path("MURMUR_SOURCE_DIR"); }
fs::path binary_dir() { return env_path("MURMUR_BINARY_DIR"); }
fs::path test_models_dir(const std::string& group) { return binary_dir() / "test-models" / group; }

}  // namespace murmurline::testing
