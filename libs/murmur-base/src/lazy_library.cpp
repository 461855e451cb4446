/*
 * Opens the library once, on the first symbol lookup, and keeps the first failure text for both
 * error functions.
 */
#include "murmur_base/lazy_library.hpp"

#include <dlfcn.h>

namespace murmur::base {

void* LazyLibrary::symbol(const char* name) {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_LAZY | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      std::lock_guard lock(error_mutex_);
      error_ = std::string(soname_) + " could not be loaded: " + (why ? why : "unknown reason");
    }
  });
  // call_once has finished by now and nothing writes handle_ afterwards, so it is read without a
  // lock.
  if (!handle_) return nullptr;
  void* found = ::dlsym(handle_, name);
  if (!found) {
    std::lock_guard lock(error_mutex_);
    if (error_.empty()) error_ = std::string(soname_) + " has no symbol " + name;
  }
  return found;
}

std::string LazyLibrary::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

const char* LazyLibrary::error_text() {
  // Later failures may still change error_, so the pointer handed out refers to a separate copy
  // that is written once.
  std::call_once(error_kept_, [this] { kept_error_ = error(); });
  return kept_error_.c_str();
}

}  // namespace murmur::base
