#pragma once
// Where a panic happened, read from the running program's own debug information.
//
// Called on the panicking thread, from the panic hook: for an uncaught exception the stack
// still holds the throw site (the runtime calls the terminate handler before unwinding when
// no handler exists), for a fatal error the caller of the shell's fatal(). The frames of the
// panic machinery are skipped: everything up to the last frame of __cxa_throw, std::terminate
// or the shell's fatal(); then the first frame (inlined ones included) in the program's own
// code, that is in the executable itself and not in a system header.
//
// The debug information is found as a debugger finds it (elfutils' libdw): in the program
// file, else through its build id or its .gnu_debuglink in the program's folder, its .debug
// subfolder, <program folder>/../lib/debug (a stripped installation under a prefix) and
// /usr/lib/debug; a debug file whose checksum does not match the link is not used.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmurline::telemetry {

struct SourceFrame {
  std::string symbol;  // the ELF symbol of the physical frame (mangled), may be empty
  std::string file;    // source file, empty when unresolved
  std::uint32_t line = 0;
  bool own = false;  // in the executable and not in a system header
};

// The frames of this thread's stack, innermost first, with inlined calls as frames of their
// own. Skips this function's own frame.
std::vector<SourceFrame> current_source_frames();

// The frame to report, chosen from `frames` as described above; nullopt when none resolves.
std::optional<SourceFrame> panic_frame(const std::vector<SourceFrame>& frames);

// panic_location() of that frame, or "unknown".
std::string current_panic_location();

// Makes report_panic() with current_panic_location() the shell's panic hook, chained to the
// previous one. The set-up hook installs it once the telemetry client exists.
void install_panic_reporter();

}  // namespace murmurline::telemetry
