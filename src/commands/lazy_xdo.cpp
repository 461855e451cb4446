// libxdo, opened the first time a paste types its keystroke rather than with every start of
// the program (it brings the X test extension's library with it). These are the functions the
// paste calls, under libxdo's own names and declarations, each forwarding to the library's.
// Without the library xdo_new gives no connection, and xdo_library_error says why, for the
// paste to report in place of a display it could not reach.
#include <string>

extern "C" {
#include <xdo.h>
}

#include "commands/lazy_xdo.hpp"
#include "murmur_base/lazy_library.hpp"

namespace {

murmur::base::LazyLibrary& xdo_library() {
  static murmur::base::LazyLibrary library("libxdo.so.3");
  return library;
}

}  // namespace

namespace murmurline::commands::output {

std::string xdo_library_error() {
  return MURMUR_LAZY_SYMBOL(xdo_library(), xdo_new) ? std::string() : xdo_library().error();
}

}  // namespace murmurline::commands::output

extern "C" {

xdo_t* xdo_new(const char* display) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_new);
  return f ? f(display) : nullptr;
}

// The others are only ever given a connection xdo_new made, so the library is there.
void xdo_free(xdo_t* xdo) {
  if (auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_free)) f(xdo);
}

int xdo_send_keysequence_window(const xdo_t* xdo, Window window, const char* keys,
                                useconds_t delay) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_send_keysequence_window);
  return f ? f(xdo, window, keys, delay) : 1;
}

int xdo_send_keysequence_window_down(const xdo_t* xdo, Window window, const char* keys,
                                     useconds_t delay) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_send_keysequence_window_down);
  return f ? f(xdo, window, keys, delay) : 1;
}

int xdo_send_keysequence_window_up(const xdo_t* xdo, Window window, const char* keys,
                                   useconds_t delay) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_send_keysequence_window_up);
  return f ? f(xdo, window, keys, delay) : 1;
}

int xdo_get_active_modifiers(const xdo_t* xdo, charcodemap_t** keys, int* count) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_get_active_modifiers);
  return f ? f(xdo, keys, count) : 1;
}

int xdo_clear_active_modifiers(const xdo_t* xdo, Window window, charcodemap_t* keys, int count) {
  auto* f = MURMUR_LAZY_SYMBOL(xdo_library(), xdo_clear_active_modifiers);
  return f ? f(xdo, window, keys, count) : 1;
}

}  // extern "C"
