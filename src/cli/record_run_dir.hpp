#pragma once
// The recording's place in the run directory: the lock its recorder holds for as long as it
// lives (`recording.lock`), who holds it as the kernel says, and what the directory says about
// the recording (a look at the lock and the state file together).
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/output_file.hpp"
#include "cli/record.hpp"
#include "core/unique_fd.hpp"
#include "ipc/run_dir.hpp"

namespace murmurline::cli::recording {

// glibc 2.36 declares these without C linkage for C++; the system calls are stable.
int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int sig);

// A stop is a SIGTERM that carries this value (sigqueue's): the recorder tells it from a
// SIGTERM of anyone else (a logout, `kill PID`), which it reports as an end.
inline constexpr int kStopValue = 0x53544f50;
int send_stop(int pidfd);

// Who holds the recorder's lock, as the kernel says: 0 when nobody does, -1 when a holder
// the kernel does not name (an open-file-description lock) does.
std::expected<pid_t, std::string> lock_holder(int fd, const std::filesystem::path& path);
bool try_lock(int fd);
std::string lock_error(const std::filesystem::path& path, const ipc::RunDirError& e);

struct Look {
  RecordingStatus status;
  std::optional<ipc::RunDir> dir;
  core::UniqueFd lock;   // with the lock taken by us when asked to claim a free one
  core::UniqueFd pidfd;  // Recording and Starting: the recorder, checked
};

// What the run directory says. With `claim`, a free lock is taken (and kept in the result),
// so that an end left there can be cleared without a recorder starting meanwhile.
std::expected<Look, std::string> look(bool claim);
// Clears an end that has been told (the caller holds the free lock in `l`).
void clear_end(const Look& l);

// The stop lock (an open-file-description lock: two stops of one process exclude each other
// too), held for as long as the descriptor stays open; nullopt when another stop holds it.
std::expected<std::optional<core::UniqueFd>, std::string> take_stop_lock(const ipc::RunDir& dir);

// The recording lock, held for as long as the descriptor stays open (a process's lock: no
// other descriptor of the file may be closed in this process meanwhile).
std::expected<core::UniqueFd, std::string> take_record_lock(const ipc::RunDir& dir,
                                                            OutputWording wording);

}  // namespace murmurline::cli::recording
