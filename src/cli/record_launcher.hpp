#pragma once
// The launcher between the caller and the recorder, and the report pipe between them: lines
// ("created DEV INO", "ok", "error MESSAGE", "exec-failed ERRNO") that each side reads with a
// deadline.
#include <chrono>
#include <functional>
#include <string>

namespace murmurline::cli::recording {

void write_line(int fd, const std::string& line);

enum class Heard { Final, End, TimedOut };

// Reads lines from `fd` and hands each to `on_line` until it returns true (Final), the
// writers are gone (End) or the deadline passes.
Heard read_lines(int fd, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool(const std::string&)>& on_line);

// How a collected child ended, in words.
std::string how_it_ended(int wstatus);

}  // namespace murmurline::cli::recording
