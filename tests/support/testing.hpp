#pragma once
// Shared test helpers: temporary folders, a private HOME, environment overrides.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace murmurline::testing {

// A fresh folder under $TMPDIR, removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the guard's lifetime.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and
// MURMURLINE_HOME pointing inside it.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_.path() / ".config"; }
  std::filesystem::path data() const { return dir_.path() / ".local/share"; }
  std::filesystem::path cache() const { return dir_.path() / ".cache"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }

 private:
  TempDir dir_;
  EnvGuard home_, config_, data_, cache_, mhome_, runtime_;
};

// The whole file; a file that cannot be opened fails the test (and reads as "").
std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

// Locations handed to tests by CTest's environment.
std::filesystem::path fixtures_dir();  // MURMUR_FIXTURES_DIR
std::filesystem::path source_dir();    // MURMUR_SOURCE_DIR
std::filesystem::path binary_dir();    // MURMUR_BINARY_DIR
// Stand-in models written at build time by murmur_test_models(<group> ...).
std::filesystem::path test_models_dir(
    const std::string& group);  // binary_dir()/test-models/<group>

}  // namespace murmurline::testing
