#pragma once
// Starting programs: always an argv vector, never a shell.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murmurline::core::process {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::map<std::string, std::string>
      extra_env;                        // added to (or replacing in) the inherited environment
  std::vector<std::string> remove_env;  // names dropped from the inherited environment
  std::optional<std::filesystem::path> cwd;
  bool pipe_stdin = false;
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool null_stdin = true;  // when not piped: /dev/null
};

// A running child. The destructor does not wait; call wait() or detach_reaped().
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Waits for exit and returns the exit status (128+signal when killed by a signal).
  int wait();
  // Non-blocking: the status once exited.
  std::optional<int> try_wait();
  void kill(int signal = 15);
  // Hands the child to a background reaper so it never lingers as a zombie.
  void detach_reaped();

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions&);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
};

std::expected<Child, std::string> spawn(const SpawnOptions& options);

struct Output {
  int status = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to completion, collecting stdout and stderr; kills the child after `timeout`.
std::expected<Output, std::string> run(
    SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
    const std::string& stdin_data = {});

// The full path of `program` on PATH, if any.
std::optional<std::filesystem::path> find_program(const std::string& program);

}  // namespace murmurline::core::process
