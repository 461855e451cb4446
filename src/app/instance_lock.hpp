#pragma once
// One running instance per user: an exclusive flock on
// <local data dir>/com.brightfold.murmurline/instance.lock, which holds the holder's pid.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmurline::app {

// XDG_DATA_HOME when absolute, else ~/.local/share (HOME, else the password database).
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> instance_lock_path();

// Takes the lock and writes our pid. Another holder: prints the holder message on stderr
// and exits with status 1 (after handing a murmurline:// link in `argv` to the running
// instance, so a sign-in started in the browser is not lost). An unusable location only
// warns: start-up goes on without a lock.
void acquire_instance_lock(const std::vector<std::string>& argv = {});

// The message a second launch prints (holder id trimmed; empty means unknown).
std::string second_instance_message(const std::string& holder_id,
                                    const std::filesystem::path& lock);

}  // namespace murmurline::app
