// WebKit raises some threads of the program's own process to real-time scheduling: the
// receive queues of its connections to the web and network processes (directly where the
// process may, as root does, otherwise through RealtimeKit). A real-time thread that waits
// for a lock spins on it, and the heap's locks are spin locks: when the thread holding one is
// an ordinary thread on the same core, it does not run again until the kernel's real-time
// throttle takes the core back, a second later. On two cores a start ran into that about once
// in thirty (the web process waiting for the program to answer; nothing else running); the
// program's side of the connections needs no real-time threads, so WebKit is asked to keep
// them at normal priority. WebKit's switch is not part of its public interface: it is looked
// up by name and left alone when this WebKit has none.
#include <dlfcn.h>

#include "internal.hpp"

namespace murmur::shell {

bool keep_webkit_threads_at_normal_priority() {
  // WTF::RealTimeThreads::singleton() and WTF::RealTimeThreads::setEnabled(bool).
  using Singleton = void* (*)();
  using SetEnabled = void (*)(void* self, bool enabled);
  auto singleton =
      reinterpret_cast<Singleton>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads9singletonEv"));
  auto set_enabled =
      reinterpret_cast<SetEnabled>(::dlsym(RTLD_DEFAULT, "_ZN3WTF15RealTimeThreads10setEnabledEb"));
  if (!singleton || !set_enabled) return false;
  set_enabled(singleton(), false);
  return true;
}

}  // namespace murmur::shell
