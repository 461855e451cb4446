#pragma once
// Whether a process is this user's process of this very program: the one rule for every part
// of the command line that trusts another process (the app behind the loopback port, a
// recorder found through the run directory).
//
// Rules:
//   - this user's: the process's real and effective uid are both this process's effective uid
//     (/proc/<pid>/status);
//   - this very program: its executable is the same file as this process's (device and inode)
//     or an ELF file with the same GNU build ID. The executable is opened through
//     /proc/<pid>/exe, which works after an in-place upgrade, when its path reads
//     "(deleted)"; a path is never part of the decision;
//   - every look goes through one open /proc/<pid> directory, so all of them are of one process
//     even if the pid is reused meanwhile (a process that ended makes the look fail: Unknown);
//   - OtherBuild is only for what the user is told: this user's process whose executable is
//     not this program but lies (or lay, before it was replaced) at this program's own path.
//     It is never trusted.
//
// A caller that goes on to signal the process should hold a pidfd taken before the look and
// check that it is still alive after it (see pidfd_open(2)), so that the look and the signal
// are about the same process.
#include <sys/types.h>

#include <optional>
#include <string>

namespace murmurline::cli::identity {

enum class Match {
  ThisProgram,   // this user's process of this program: trusted
  OtherBuild,    // this user's process of another build of this program (same path, other file)
  OtherProgram,  // this user's process running something else
  OtherUser,     // another user's process
  Unknown,       // gone, or it cannot be looked at
};

struct Identity {
  Match match = Match::Unknown;
  pid_t pid = 0;
  // The executable's path as the kernel shows it (" (deleted)" when replaced); may be empty.
  std::string executable;
  // For OtherBuild: true when it is this process's own file that was replaced since it
  // started (this process is the older build), false when it is the other process's.
  bool self_replaced = false;
  // What decided it, in words for a message or a log.
  std::string detail;
};

Identity identify_process(pid_t pid);

// identify_process(pid).match == Match::ThisProgram.
bool is_this_program(pid_t pid);

// The GNU build ID of an ELF file open at `fd`, as bytes; nullopt when it has none.
std::optional<std::string> elf_build_id(int fd);

}  // namespace murmurline::cli::identity
