#include "telemetry/panic_site.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/log.hpp"
#include "murmur_shell/shell.hpp"
#include "telemetry/events.hpp"

namespace murmurline::telemetry {
namespace {
namespace stdfs = std::filesystem;

constexpr const char* kPanicTarget = "murmurline_lib::telemetry";

// Physical frames whose callers are where the panic was raised.
bool is_panic_machinery(std::string_view symbol) {
  static constexpr std::string_view kExact[] = {
      "__cxa_throw",
      "__cxa_rethrow",
      "__cxa_call_terminate",
      "_ZSt9terminatev",                                              // std::terminate()
      "_ZN10__cxxabiv111__terminateEPFvvE",                           // __cxxabiv1::__terminate
      "_ZSt17rethrow_exceptionNSt15__exception_ptr13exception_ptrE",  // std::rethrow_exception
  };
  for (auto s : kExact)
    if (symbol == s) return true;
  return symbol.starts_with("_ZN6murmur5shell5fatal");  // murmur::shell::fatal(...)
}

bool in_system_header(std::string_view file) {
  return file.starts_with("/usr/include/") || file.starts_with("/usr/lib/");
}

std::string real_path(const char* p) {
  if (!p) return {};
  std::error_code ec;
  auto r = stdfs::canonical(p, ec);
  return ec ? std::string() : r.string();
}

// Owns a libdw session over this process's mappings.
class ProcessDwarf {
 public:
  ProcessDwarf() {
    exe_ = real_path("/proc/self/exe");
    std::error_code ec;
    stdfs::path prefix_debug =
        stdfs::weakly_canonical(stdfs::path(exe_).parent_path() / ".." / "lib" / "debug", ec);
    // "+": check the debuglink's CRC; "": the program's folder; ".debug": its subfolder.
    path_ = "+:.debug:" + (ec ? std::string() : prefix_debug.string() + ":") + "/usr/lib/debug";
    path_ptr_ = path_.data();
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = dwfl_standard_find_debuginfo;
    callbacks_.debuginfo_path = &path_ptr_;
    dwfl_ = dwfl_begin(&callbacks_);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    int rc = dwfl_linux_proc_report(dwfl_, ::getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    if (rc != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~ProcessDwarf() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  ProcessDwarf(const ProcessDwarf&) = delete;
  ProcessDwarf& operator=(const ProcessDwarf&) = delete;

  // The frames at one code address: the innermost inlined call first, the function that
  // holds them all last.
  void describe(Dwarf_Addr pc, std::vector<SourceFrame>& out) {
    SourceFrame base;
    Dwfl_Module* mod = dwfl_ ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (!mod) {
      out.push_back(base);
      return;
    }
    const char* main_file = nullptr;
    dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
    const bool in_exe = !exe_.empty() && real_path(main_file) == exe_;
    if (const char* sym = dwfl_module_addrname(mod, pc)) base.symbol = sym;

    auto push = [&](const char* file, std::uint32_t line) {
      SourceFrame f = base;
      if (file && line > 0) {
        f.file = file;
        f.line = line;
        f.own = in_exe && !in_system_header(f.file);
      }
      out.push_back(std::move(f));
    };

    int line = 0;
    const char* file = nullptr;
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, pc))
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    push(file, line > 0 ? static_cast<std::uint32_t>(line) : 0);

    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
    if (!cu) return;
    // dwarf_getscopes() follows an inlined call into its abstract origin; the chain of
    // concrete callers is what contains the innermost inlined call's own DIE.
    Dwarf_Die* scopes = nullptr;
    int n = dwarf_getscopes(cu, pc - bias, &scopes);
    Dwarf_Die* chain = nullptr;
    int depth = 0;
    for (int i = 0; i < n && !chain; ++i)
      if (dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine)
        depth = dwarf_getscopes_die(&scopes[i], &chain);
    std::free(scopes);
    scopes = chain;
    n = chain ? depth : 0;
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    if (n > 0 && dwarf_getsrcfiles(cu, &files, &nfiles) == 0) {
      for (int i = 0; i < n; ++i) {
        if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
        Dwarf_Attribute attr;
        Dwarf_Word call_file = 0, call_line = 0;
        if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &call_file) != 0 ||
            dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &call_line) != 0 ||
            call_file >= nfiles) {
          push(nullptr, 0);
          continue;
        }
        push(dwarf_filesrc(files, call_file, nullptr, nullptr),
             static_cast<std::uint32_t>(call_line));
      }
    }
    std::free(scopes);
  }

 private:
  std::string exe_;
  std::string path_;
  char* path_ptr_ = nullptr;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;
};

}  // namespace

std::vector<SourceFrame> current_source_frames() {
  std::array<void*, 256> pcs{};
  int n = ::backtrace(pcs.data(), static_cast<int>(pcs.size()));
  ProcessDwarf dwarf;
  std::vector<SourceFrame> frames;
  // Frame 0 is this function. The others are return addresses: the call is one byte before.
  for (int i = 1; i < n; ++i) dwarf.describe(reinterpret_cast<Dwarf_Addr>(pcs[i]) - 1, frames);
  return frames;
}

std::optional<SourceFrame> panic_frame(const std::vector<SourceFrame>& frames) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (is_panic_machinery(frames[i].symbol)) start = i + 1;
  // The reporter itself is never the answer, also when called outside a panic.
  while (start < frames.size() && frames[start].file.ends_with("telemetry/panic_site.cpp")) ++start;
  for (std::size_t i = start; i < frames.size(); ++i)
    if (frames[i].own) return frames[i];
  // No frame of ours resolves: the throw site itself, if its library has debug information.
  if (start < frames.size() && !frames[start].file.empty()) return frames[start];
  return std::nullopt;
}

std::string current_panic_location() {
  auto frame = panic_frame(current_source_frames());
  return frame ? panic_location(frame->file, frame->line) : std::string("unknown");
}

void install_panic_reporter() {
  auto previous = std::make_shared<murmur::shell::PanicHook>();
  *previous = murmur::shell::set_panic_hook([previous](std::string_view message) {
    // The shell's panic path knows the message only; where it was raised is read from the
    // stack, which still holds the throw site or the caller of fatal(). The log keeps it too,
    // whatever the user chose about telemetry.
    const std::string location = current_panic_location();
    core::log::error(kPanicTarget, "Panic at {}: {}", location, message);
    report_panic(location);
    if (*previous) (*previous)(message);
  });
}

}  // namespace murmurline::telemetry
