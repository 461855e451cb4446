// Presses a key chord through XTEST and prints the moment its last key went down, in unix
// microseconds: the start of the stop-to-paste measurement, without a tool's start-up in it.
//
//   e2e_press_keys ctrl+shift+space
//
// Names: ctrl, shift, alt, super, or any X keysym name (space, F5, a, ...).
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

long long now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

std::string keysym_name(const std::string& part) {
  if (part == "ctrl") return "Control_L";
  if (part == "shift") return "Shift_L";
  if (part == "alt") return "Alt_L";
  if (part == "super") return "Super_L";
  return part;
}

void pause_ms(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_press_keys <chord, e.g. ctrl+shift+space>\n", stderr);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fputs("e2e_press_keys: cannot open the display\n", stderr);
    return 2;
  }
  std::vector<KeyCode> codes;
  std::string chord = argv[1];
  for (std::size_t start = 0; start <= chord.size();) {
    std::size_t end = chord.find('+', start);
    if (end == std::string::npos) end = chord.size();
    std::string name = keysym_name(chord.substr(start, end - start));
    KeySym sym = XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) {
      std::fprintf(stderr, "e2e_press_keys: no key for '%s'\n", name.c_str());
      return 2;
    }
    codes.push_back(code);
    start = end + 1;
  }
  for (std::size_t i = 0; i + 1 < codes.size(); ++i)
    XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
  XSync(dpy, False);
  long long pressed = now_us();
  XTestFakeKeyEvent(dpy, codes.back(), True, CurrentTime);
  XFlush(dpy);
  pause_ms(10);
  for (std::size_t i = codes.size(); i-- > 0;) XTestFakeKeyEvent(dpy, codes[i], False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  std::printf("%lld\n", pressed);
  return 0;
}
