/*
 * Imports an ONNX model from the local disk in one blocking pass. Each source is examined with
 * lstat, then opened and compared with that result, and a store directory is claimed only once the
 * required descriptors are held. The copies read from those descriptors, not from the paths, so a
 * later rename does not change which file is copied. Validation runs on the stored copies and the
 * metadata is written last; until then a scope guard deletes the claimed directory on an early
 * return.
 */
#include "custom_models/import_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "custom_models/byo_validator.hpp"
#include "murmur_base/text.hpp"

namespace murmurline::custom_models {
namespace fs = std::filesystem;

namespace {
// Sole owner of a POSIX descriptor, with -1 meaning none. Declaring the moves suppresses copying,
// so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and be left holding -1.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    // The destructor also runs after an explicit reset(); with -1 stored it does not close a
    // number the process may have reused by then.
    fd_ = -1;
  }

 private:
  int fd_;
};

using murmur::base::ascii_lower;

// The extension of the last component, lowered; nullopt when it has none.
std::optional<std::string> extension_of(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string& s = name.native();
  auto dot = s.rfind('.');
  // A leading dot alone marks a hidden name: ".onnx" gives nullopt, "a.tar.ONNX" gives "onnx", and
  // "model." gives an empty string.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(s.substr(dot + 1));
}

// Opens a source that lstat showed as a regular file, refusing it if it was swapped for a
// link or another file in between. The copy reads from this descriptor.
Result<Fd> open_checked(const std::string& path, const struct stat& expected,
                        const char* link_message) {
  // O_NOFOLLOW makes a link in the last component fail with ELOOP. O_NONBLOCK keeps the open from
  // hanging if the path has become a FIFO since lstat.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail(ErrorCode::SymlinkRejected, link_message);
    return fail(ErrorCode::Internal, system_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorCode::Internal, system_error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino)
    return fail(ErrorCode::SymlinkRejected, link_message);
  return fd;
}

// Copies the open source into a new file `to` with the source's permission bits (no
// set-id or sticky bits), then syncs it.
Result<void> copy_from(const Fd& from, const fs::path& to) {
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return fail(ErrorCode::Internal, system_error_text(errno));
  // Owner-only while the copy is running. The final mode comes from fchmod, which, unlike the mode
  // given to open, is not reduced by the umask.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return fail(ErrorCode::Internal, system_error_text(errno));
  if (::lseek(from.get(), 0, SEEK_SET) < 0)
    return fail(ErrorCode::Internal, system_error_text(errno));
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(from.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorCode::Internal, system_error_text(errno));
    }
    if (n == 0) break;
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than asked: if 1048576 were read and 4096 accepted, the loop goes
    // on from p + 4096 with 1044480 left.
    while (left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorCode::Internal, system_error_text(errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  // The mask turns a mode such as 04755 into 0755. fsync brings out write-back errors here, while
  // the import can still fail.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::fsync(out.get()) != 0)
    return fail(ErrorCode::Internal, system_error_text(errno));
  return {};
}

constexpr const char* kSourceLink = "Symlinks are not accepted - pick the real file";
// Small text files; the bound keeps a stray large file beside the model from being copied.
constexpr std::uint64_t kMaxSideFileBytes = 512ull << 20;
// companion_store_name lists the same two names, so that a side file does not overwrite the
// companion. A name added here has to be added there too.
constexpr const char* kSideFiles[] = {"tokenizer.json", "config.json"};
constexpr const char* kCompanionNotRegular = "Companion file must be a regular file";

// Checks link, file type, size and extension without opening the file. The stat it returns is what
// open_checked compares the opened file with.
Result<struct stat> lstat_source(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(ErrorCode::CorruptOrInvalid,
                fmt::format("Cannot read file: {}", system_error_text(errno)));
  if (S_ISLNK(st.st_mode)) return fail(ErrorCode::SymlinkRejected, kSourceLink);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::CorruptOrInvalid, "Not a regular file");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxModelBytes)
    return fail(ErrorCode::FileTooLarge,
                fmt::format("File is {} bytes; the limit is {} bytes", size, kMaxModelBytes));
  auto ext = extension_of(path);
  // extension_of lowers the case, so "Model.ONNX" passes.
  if (ext && *ext == "onnx") return st;
  if (ext && *ext == "safetensors")
    return fail(ErrorCode::UnsupportedFormat,
                "safetensors models are not supported yet - ONNX only for now");
  return fail(ErrorCode::UnsupportedFormat, "Only .onnx model files are supported");
}

// Deletes a directory this import claimed, whatever went wrong after that.
struct ClaimedDir {
  fs::path dir;
  // Set once the model counts as imported. While it is false, leaving the scope deletes the
  // directory.
  bool keep = false;
  ~ClaimedDir() {
    if (!keep && !dir.empty()) (void)remove_custom_model_dir(dir.string());
  }
};
}  // namespace

// Nothing is opened or held here, so the import runs the same checks again itself.
Result<std::uint64_t> check_model_source_file(const std::string& path) {
  auto st = lstat_source(path);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

std::string companion_store_name(const std::string& companion_path) {
  std::string name = fs::path(companion_path).filename().native();
  // A filename holds no slash, and refusing a leading dot also rules out "." and "..", so the
  // stored name stays inside the model's directory.
  bool plain = !name.empty() && name[0] != '.' && name.size() <= 200;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) plain = false;
  }
  if (!plain) return kCompanionFile;
  // Compared in lower case, so "Config.JSON" counts as taken, as it would on a case-insensitive
  // file system.
  const std::string lower = ascii_lower(name);
  for (const char* taken : {kModelFile, kMetaFile, "tokenizer.json", "config.json"})
    if (lower == taken) return kCompanionFile;
  // "weights.partial" and "other.onnx" become kCompanionFile too, while "model_weights.bin" is
  // kept.
  if (lower.ends_with(".partial") || lower.ends_with(".onnx")) return kCompanionFile;
  return name;
}

Result<CustomModelInfo> import_model_files_blocking(
    const std::string& source_path, const std::optional<std::string>& companion_data_path,
    const std::string& display_name) {
  auto source_stat = lstat_source(source_path);
  if (!source_stat) return std::unexpected(source_stat.error());
  const auto size = static_cast<std::uint64_t>(source_stat->st_size);

  std::error_code ec;
  fs::path canonical = fs::canonical(source_path, ec);
  // This text is compared with earlier imports and later saved as source_path, so both uses need
  // the same form. If canonical fails, the path as given stands in.
  const std::string canonical_text = ec ? utf8_lossy(source_path) : path_text(canonical);

  // Repository imports leave source_path unset, so they do not match here.
  for (const auto& entry : read_custom_model_entries()) {
    if (entry.info.source_path && *entry.info.source_path == canonical_text)
      return fail(ErrorCode::DuplicateSource,
                  fmt::format("Already imported as '{}'", entry.info.name));
  }

  std::optional<struct stat> companion_stat;
  if (companion_data_path) {
    struct stat st {};
    if (::lstat(companion_data_path->c_str(), &st) != 0)
      return fail(ErrorCode::CorruptOrInvalid,
                  fmt::format("Cannot read companion file: {}", system_error_text(errno)));
    // lstat does not follow links, so this one test refuses links and directories alike.
    if (!S_ISREG(st.st_mode)) return fail(ErrorCode::SymlinkRejected, kCompanionNotRegular);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModelBytes)
      return fail(ErrorCode::FileTooLarge, "Companion file exceeds the size limit");
    companion_stat = st;
  }

  // Open both before anything is created, so a swapped file changes nothing on disk.
  auto source_fd = open_checked(source_path, *source_stat, kSourceLink);
  if (!source_fd) return std::unexpected(source_fd.error());
  std::optional<Fd> companion_fd;
  if (companion_data_path) {
    auto fd = open_checked(*companion_data_path, *companion_stat, kCompanionNotRegular);
    if (!fd) return std::unexpected(fd.error());
    companion_fd = std::move(*fd);
  }

  // The tokenizer and configuration beside the chosen file travel with it: without the
  // tokenizer the model's output is token numbers. Only plain regular files are taken.
  std::vector<std::pair<const char*, Fd>> side_fds;
  // Both are optional: one that is absent, too large or cannot be opened is left out without an
  // error.
  for (const char* side : kSideFiles) {
    // For a bare "model.onnx" the parent path is empty, which gives the relative "tokenizer.json",
    // still beside the source.
    const std::string side_path = (fs::path(source_path).parent_path() / side).string();
    struct stat st {};
    if (::lstat(side_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxSideFileBytes)
      continue;
    if (auto fd = open_checked(side_path, st, kSourceLink))
      side_fds.emplace_back(side, std::move(*fd));
  }

  auto dir = claim_custom_model_dir(display_name);
  if (!dir) return std::unexpected(dir.error());
  ClaimedDir claimed{*dir};

  if (auto r = copy_from(*source_fd, *dir / kModelFile); !r) return std::unexpected(r.error());
  if (companion_fd) {
    if (auto r = copy_from(*companion_fd, *dir / companion_store_name(*companion_data_path)); !r)
      return std::unexpected(r.error());
  }
  for (auto& [side, fd] : side_fds) {
    if (auto r = copy_from(fd, *dir / side); !r) return std::unexpected(r.error());
    fd.reset();
  }
  source_fd->reset();
  companion_fd.reset();

  // Runs after the companion is in place, because ONNX external data is located relative to the
  // model file.
  if (auto v = validate_onnx_model((*dir / kModelFile).string()); !v)
    return std::unexpected(v.error());
  // A tokenizer that cannot be read would only fail at the model's first load, long after
  // the import said it worked.
  if (auto t = validate_model_tokenizer(*dir); !t) return std::unexpected(t.error());

  CustomModelInfo info;
  info.name = display_name;
  info.format = "onnx";
  // The model file alone, as lstat saw it; the companion is not counted.
  info.size_bytes = size;
  info.source = "file";
  info.original_filename = path_text(fs::path(source_path).filename());
  info.imported_at = rfc3339_utc_now();
  info.is_loadable = true;
  info.source_path = canonical_text;

  // nullopt clears custom_model_url in the settings, which may still hold the address of an
  // earlier repository import.
  if (auto w = write_custom_model_meta(*dir, info, std::nullopt); !w) {
    // meta.json itself may be in place when only the settings save failed: then the model
    // is imported and must stay.
    if (fs::exists(*dir / kMetaFile, ec)) claimed.keep = true;
    return std::unexpected(w.error());
  }
  claimed.keep = true;
  return info;
}

}  // namespace murmurline::custom_models
