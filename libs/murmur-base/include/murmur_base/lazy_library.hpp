#pragma once
// A shared library opened on first use instead of at start-up. The program's start pays for
// every library it is linked against (mapping, relocation, constructors, and the same for
// each library they pull in); one used only by a command, a download or a paste is loaded
// the first time it is called instead. A module that does so links no library but defines
// the few functions it calls, with the library's own names and declarations, each of them
// forwarding to the symbol this finds (MURMUR_LAZY_SYMBOL). When the library cannot be
// opened each such function returns the failure value the library itself documents, so
// callers report it as they report any other failure of that call.
#include <mutex>
#include <string>

namespace murmur::base {

class LazyLibrary {
 public:
  // soname: the name the linker would have recorded ("libcurl.so.4"), searched as
  // the dynamic linker searches for a needed library.
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of `name` in the library, opening it on the first call (once, from any
  // thread); nullptr when the library or the symbol is missing.
  void* symbol(const char* name);

  // Why the library or a symbol could not be found ("" while everything was):
  // "libcurl.so.4 could not be loaded: <the loader's reason>".
  std::string error() const;

  // The same reason as a C string that stays valid as long as this object, for the library's
  // own error-text functions: the reason as it stood at the first call (ask it after the
  // call that failed).
  const char* error_text();

 private:
  const char* soname_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  mutable std::mutex error_mutex_;
  std::string error_;
  std::once_flag error_kept_;
  std::string kept_error_;
};

}  // namespace murmur::base

// The library's `name`, typed as the function its header declares, looked up once.
#define MURMUR_LAZY_SYMBOL(library, name)                           \
  ([]() -> decltype(&name) {                                        \
    static decltype(&name) const found =                            \
        reinterpret_cast<decltype(&name)>((library).symbol(#name)); \
    return found;                                                   \
  }())
