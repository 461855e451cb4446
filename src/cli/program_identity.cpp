/*
 * Decides whether another process is this user's process running this same program.
 * identify_process() does the work through one open /proc/<pid> directory: first the process must
 * exist, then its user ids must match, then its executable is compared with this one. The
 * comparison goes from strong to weak: the same file, then the same GNU build ID, and last the
 * same path, which only chooses the wording of a refusal. elf_build_id() can be used alone; it
 * finds the note segments of an ELF file and passes their bytes to build_id_in_notes().
 */
#include "cli/program_identity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/unique_fd.hpp"

namespace murmurline::cli::identity {
namespace {

using core::UniqueFd;

// Loops because pread may return fewer bytes than asked. End of file before `size` bytes counts as
// failure, so no caller interprets a half-filled header.
bool pread_all(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Walks the records in one note segment: a fixed header, then name and descriptor, each padded to
// `align`. With align 4, a 4-byte name and a 20-byte descriptor take 12 + 4 + 20 = 36 bytes; a
// 5-byte name would be padded to (5 + 3) / 4 * 4 = 8.
std::optional<std::string> build_id_in_notes(std::string_view notes, std::size_t align) {
  auto padded = [align](std::size_t n) { return (n + align - 1) / align * align; };
  std::size_t at = 0;
  // `at` never passes the end, so this unsigned subtraction cannot wrap; the length check below
  // keeps that true for the next round.
  while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr h;
    std::memcpy(&h, notes.data() + at, sizeof h);
    at += sizeof h;
    std::size_t name_size = padded(h.n_namesz), desc_size = padded(h.n_descsz);
    // The lengths come from the file, so they are checked before use: substr() throws when its
    // start lies past the end.
    if (h.n_namesz > notes.size() || h.n_descsz > notes.size() ||
        name_size + desc_size > notes.size() - at)
      return std::nullopt;
    std::string_view name = notes.substr(at, h.n_namesz);
    std::string_view desc = notes.substr(at + name_size, h.n_descsz);
    // The explicit length 4 keeps the terminating NUL, which n_namesz counts; a view made from the
    // plain literal would stop at three characters and never match.
    if (h.n_type == NT_GNU_BUILD_ID && name == std::string_view("GNU\0", 4) && !desc.empty())
      return std::string(desc);
    at += name_size + desc_size;
  }
  return std::nullopt;
}

bool same_file(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The target of a /proc link, relative to `dir`; empty when it cannot be read.
std::string read_link(int dir, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

constexpr std::string_view kDeleted = " (deleted)";

std::string_view without_deleted(std::string_view path) {
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path;
}

// The real and effective uid of the "Uid:" line of /proc/<pid>/status.
bool read_uids(int dir, uid_t& real, uid_t& effective) {
  UniqueFd f(::openat(dir, "status", O_RDONLY | O_CLOEXEC));
  if (!f) return false;
  char buf[8192];
  std::size_t len = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf) break;
  }
  std::string_view text(buf, len);
  // The leading newline ties the match to the start of a line, and +5 skips it together with
  // "Uid:".
  auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + 5);
  // Takes one number off the front of `text`, so two calls in a row read the real and then the
  // effective uid. from_chars does not skip blanks itself.
  auto number = [&text](uid_t& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  return number(real) && number(effective);
}

}  // namespace

std::optional<std::string> elf_build_id(int fd) {
  Elf64_Ehdr eh;
  // The entry size must equal Elf64_Phdr because the loop below steps through the table by that
  // size.
  if (!pread_all(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return std::nullopt;
  // Notes are a few dozen bytes; a bigger segment is not one a linker wrote.
  constexpr std::uint64_t kMaxNotes = 1 << 16;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (!pread_all(fd, &ph, sizeof ph, eh.e_phoff + std::uint64_t{i} * sizeof ph))
      return std::nullopt;
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0 || ph.p_filesz > kMaxNotes) continue;
    std::string notes(ph.p_filesz, '\0');
    // An unreadable note segment is passed over, while an unreadable program header above ends the
    // search.
    if (!pread_all(fd, notes.data(), notes.size(), ph.p_offset)) continue;
    if (auto id = build_id_in_notes(notes, ph.p_align == 8 ? 8 : 4)) return id;
  }
  return std::nullopt;
}

Identity identify_process(pid_t pid) {
  Identity out;
  out.pid = pid;
  if (pid <= 0) {
    out.detail = fmt::format("{} is not a process id", pid);
    return out;
  }
  UniqueFd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    out.detail = fmt::format("process {} cannot be looked at ({})", pid, std::strerror(errno));
    return out;
  }
  uid_t real = 0, effective = 0;
  if (!read_uids(dir.get(), real, effective)) {
    out.detail = fmt::format("the user of process {} cannot be read", pid);
    return out;
  }
  const uid_t me = ::geteuid();
  // Checked before the executable is opened: the kernel usually denies that for another user's
  // process, which would then come out as Unknown instead of OtherUser. With me = 1000, real 1000
  // and effective 0, the message names user 0.
  if (real != me || effective != me) {
    out.match = Match::OtherUser;
    out.detail = fmt::format("process {} belongs to user {}", pid, real != me ? real : effective);
    return out;
  }
  out.executable = read_link(dir.get(), "exe");
  UniqueFd other(::openat(dir.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!other) {
    out.detail = fmt::format("the executable of process {} cannot be opened", pid);
    return out;
  }
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self) {
    out.detail = "this program's own executable cannot be opened";
    return out;
  }
  // Still the same process: a pid reused since the directory was opened fails here.
  if (::faccessat(dir.get(), "stat", F_OK, 0) != 0) {
    out.detail = fmt::format("process {} has ended", pid);
    return out;
  }
  if (same_file(self.get(), other.get())) {
    out.match = Match::ThisProgram;
    return out;
  }
  auto mine = elf_build_id(self.get());
  auto theirs = elf_build_id(other.get());
  // Both IDs must be present, otherwise two files without one would compare equal as two nullopts.
  if (mine && theirs && *mine == *theirs) {
    out.match = Match::ThisProgram;
    return out;
  }
  const std::string own = read_link(AT_FDCWD, "/proc/self/exe");
  // Reached only when file and build ID both differ. Empty paths are excluded so that two
  // unreadable links do not pass for one path.
  if (!own.empty() && !out.executable.empty() &&
      without_deleted(own) == without_deleted(out.executable)) {
    out.match = Match::OtherBuild;
    out.self_replaced = own.ends_with(kDeleted);
    out.detail =
        fmt::format("process {} runs another build of this program ({})", pid, out.executable);
    return out;
  }
  out.match = Match::OtherProgram;
  out.detail = fmt::format("process {} runs another program ({})", pid,
                           out.executable.empty() ? "its path cannot be read" : out.executable);
  return out;
}

bool is_this_program(pid_t pid) { return identify_process(pid).match == Match::ThisProgram; }

}  // namespace murmurline::cli::identity
