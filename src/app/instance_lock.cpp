/*
 * Claims the role of the user's one running instance by holding an advisory file lock until the
 * process ends. The lock path is derived from the user's data directory, and a failure to find,
 * create or open it ends the attempt with a logged warning. When the lock is refused, the file's
 * content identifies the holder, a link may be passed on, and the process exits, so control
 * returns to the caller only with the lock or after a warning.
 */
#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app_config/app_config.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "murmur_base/text.hpp"
#include "murmur_base/utf8.hpp"
#include "murmur_shell/shell.hpp"

namespace murmurline::app {
namespace {
constexpr const char* kTarget = "murmurline_lib::setup::instance_lock";

// Owned for the life of the process: closing it would drop the lock.
int g_lock_fd = -1;
// Guards the single store into g_lock_fd. flock belongs to the open file description, so a second
// acquire call in this process would conflict with the first descriptor and end in the exit path.
std::once_flag g_lock_once;

}  // namespace

std::optional<std::filesystem::path> local_data_dir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/')
    return std::filesystem::path(x);
  std::string home;
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return std::nullopt;
  }
  return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::filesystem::path> instance_lock_path() {
  auto dir = local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(app_config::kIdentifier) / "instance.lock";
}

std::string second_instance_message(const std::string& holder_id,
                                    const std::filesystem::path& lock) {
  // With holder "4321" the text has " (PID 4321)" and "kill 4321"; with an empty holder the suffix
  // vanishes and a literal <PID> is left for the user to fill in.
  std::string suffix = holder_id.empty() ? "" : fmt::format(" (PID {})", holder_id);
  std::string target = holder_id.empty() ? "<PID>" : holder_id;
  return fmt::format(
      "Another Murmurline instance is already running{}.\nLock: {}\nClose the other instance or "
      "run: "
      "kill {} && rm {}\n",
      suffix, lock.string(), target, lock.string());
}

void acquire_instance_lock(const std::vector<std::string>& argv) {
  auto path = instance_lock_path();
  if (!path) {
    core::log::warn(kTarget, "[single-instance] data_local_dir unavailable - skipping file lock");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    core::log::warn(kTarget, "[single-instance] create_dir_all failed ({}) - skipping file lock",
                    ec.message());
    return;
  }
  // There is no O_TRUNC because the file may hold another instance's pid, which is read below.
  // O_CLOEXEC keeps started programs from inheriting the descriptor and holding the lock after
  // this process ends.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    core::log::warn(kTarget, "[single-instance] open lock file failed ({}) - skipping",
                    std::strerror(errno));
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Emptied only once the lock is held. Without this, writing "99\n" over "12345\n" would leave
    // "99\n45\n".
    while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
    }
    (void)::lseek(fd, 0, SEEK_SET);
    std::string pid = fmt::format("{}\n", ::getpid());
    (void)!::write(fd, pid.data(), pid.size());
    core::log::info(kTarget, "[single-instance] file lock acquired at {}", path->string());
    bool stored = false;
    std::call_once(g_lock_once, [&] {
      g_lock_fd = fd;
      stored = true;
    });
    if (!stored) ::close(fd);
    return;
  }
  std::string content;
  // Content that is not UTF-8 reads as the empty text: the message then names no holder.
  if (auto text = core::fs::read_file(*path); text && murmur::base::valid_utf8(*text))
    content = *text;
  std::string holder(murmur::base::trim_ascii(content));
  // A browser sign-in reopens us with its murmurline:// link: the running instance must
  // get it, or the sign-in is lost.
  bool has_link = false;
  // Index 0 is the program name. rfind from position 0 matches only a prefix, so a link in the
  // middle of an argument does not count.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].rfind("murmurline://", 0) == 0) has_link = true;
  }
  if (has_link) {
    std::error_code cwd_ec;
    auto cwd = std::filesystem::current_path(cwd_ec);
    if (murmur::shell::forward_to_running_instance(app_config::kIdentifier, argv, cwd.string())) {
      std::fputs("[single-instance] link handed to the running instance\n", stderr);
    }
  }
  std::string message = second_instance_message(holder, *path);
  std::fputs(message.c_str(), stderr);
  std::fflush(stderr);
  ::close(fd);
  std::exit(1);
}

}  // namespace murmurline::app
