// keln-bench-window-watch: starts a windowed program on the X display and times, from just
// before the spawn, what a person sees of it:
//
//   keln-bench-window-watch --page RRGGBB --chrome RRGGBB [--shown-share S] [--timeout SECONDS]
//                           [--hold] [--trace] -- PROGRAM [ARGUMENT...]
//
//   mapped   its first top-level window is mapped
//   painted  a frame of that window shows the page's background colour (--page) over at
//            least 1 % of it: the page's first paint
//   shown    a frame shows content (neither the page's background nor the window's own,
//            --chrome) over at least S of it (0.12 by default): the page drawn from its data
//
// Every frame is read back when the server reports damage to the window (XDamage), so nothing
// waits on a fixed delay. Prints one line, times in CLOCK_MONOTONIC nanoseconds (0: not seen):
//   window spawn_ns=… mapped_ns=… painted_ns=… shown_ns=… pid=…
// then ends the program with SIGTERM and prints "exit status=N". With --hold it first waits for
// SIGTERM itself, and on each SIGUSR1 meanwhile presses the window's close button as a window
// manager does (WM_DELETE_WINDOW) and prints "closed". Exits 1 when the program ended or
// --timeout passed before "shown".
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "bench/desktop/frame_census.h"

extern char** environ;

namespace keln::bench {
namespace {

constexpr int usageError = 2;
constexpr double paintedShare = 0.01;
constexpr int smallestWindow = 200;  // pixels each way; smaller windows are not the application's

std::int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Settings {
  Rgb page;
  Rgb chrome;
  double shownShare = 0.12;
  int timeoutSeconds = 60;
  bool hold = false;
  bool trace = false;
  std::vector<char*> program;  // with its terminating null
};

int usage() {
  std::fputs(
      "usage: keln-bench-window-watch --page RRGGBB --chrome RRGGBB [--shown-share S] [--timeout SECONDS]\n"
      "                               [--hold] [--trace] -- PROGRAM [ARGUMENT...]\n",
      stderr);
  return usageError;
}

bool parse(int argc, char** argv, Settings& settings) {
  bool page = false, chrome = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (flag == "--") break;
    if (flag == "--hold") {
      settings.hold = true;
    } else if (flag == "--trace") {
      settings.trace = true;
    } else if (flag == "--page" && parseRgb(value)) {
      settings.page = *parseRgb(value), page = true, ++i;
    } else if (flag == "--chrome" && parseRgb(value)) {
      settings.chrome = *parseRgb(value), chrome = true, ++i;
    } else if (flag == "--shown-share" && value && std::atof(value) > 0 && std::atof(value) < 1) {
      settings.shownShare = std::atof(value), ++i;
    } else if (flag == "--timeout" && value && std::atoi(value) > 0) {
      settings.timeoutSeconds = std::atoi(value), ++i;
    } else {
      return false;
    }
  }
  if (!page || !chrome || i + 1 >= argc) return false;
  settings.program.assign(argv + i + 1, argv + argc);
  settings.program.push_back(nullptr);
  return true;
}

// A window may go between its event and our request for its pixels; that is no failure.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

struct Timeline {
  std::int64_t spawn = 0, mapped = 0, painted = 0, shown = 0;
};

class Watch {
 public:
  Watch(Display* display, const Settings& settings) : display_(display), settings_(settings) {}

  bool start() {
    if (!XDamageQueryExtension(display_, &damageEvent_, &damageError_)) {
      std::fputs("keln-bench-window-watch: the display has no DAMAGE extension\n", stderr);
      return false;
    }
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    timeline_.spawn = monotonicNs();
    const int failed =
        posix_spawnp(&pid_, settings_.program[0], nullptr, &attributes, settings_.program.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
      std::fprintf(stderr, "keln-bench-window-watch: %s: %s\n", settings_.program[0], std::strerror(failed));
      return false;
    }
    return true;
  }

  // Follows the display's events until the page is shown, the program ends or time runs out.
  bool follow() {
    const std::int64_t deadline = timeline_.spawn + std::int64_t{settings_.timeoutSeconds} * 1'000'000'000;
    pollfd connection{ConnectionNumber(display_), POLLIN, 0};
    while (timeline_.shown == 0) {
      while (XPending(display_) > 0 && timeline_.shown == 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event, monotonicNs());
      }
      if (timeline_.shown != 0) break;
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) return ended_ = true, false;
      const std::int64_t left = deadline - monotonicNs();
      if (left <= 0) return false;
      ::poll(&connection, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
    }
    return true;
  }

  // No more frames are read back: the figures are taken.
  void stopFollowing() {
    if (damage_ != None) XDamageDestroy(display_, damage_);
    damage_ = None;
    XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
    XSync(display_, False);
  }

  void pressCloseButton() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target_;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, target_, False, NoEventMask, &event);
    XSync(display_, False);
  }

  const Timeline& timeline() const { return timeline_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then its exit status (128 + signal when it was killed).
  int stop() {
    if (!ended_) {
      ::kill(pid_, SIGTERM);
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  void handle(const XEvent& event, std::int64_t at) {
    if (event.type == MapNotify && target_ == None && !event.xmap.override_redirect) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display_, event.xmap.window, &attributes)) return;
      if (attributes.width < smallestWindow || attributes.height < smallestWindow) return;
      target_ = event.xmap.window;
      timeline_.mapped = at;
      damage_ = XDamageCreate(display_, target_, XDamageReportNonEmpty);
      look(at);
    } else if (event.type == damageEvent_ + XDamageNotify) {
      const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
      XDamageSubtract(display_, damage.damage, None, None);
      if (damage.drawable == target_) look(at);
    }
  }

  void look(std::int64_t at) {
    const auto census = takeCensus(display_, target_, settings_.page, settings_.chrome);
    if (!census) return;
    if (settings_.trace) {
      std::fprintf(stderr, "frame at %.1f ms: page %.3f content %.3f\n", (at - timeline_.spawn) / 1e6,
                   census->pageShare(), census->contentShare());
    }
    if (timeline_.painted == 0 && census->pageShare() >= paintedShare) timeline_.painted = at;
    if (timeline_.painted != 0 && census->contentShare() >= settings_.shownShare) timeline_.shown = at;
  }

  Display* display_;
  const Settings& settings_;
  int damageEvent_ = 0, damageError_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  Window target_ = None;
  Damage damage_ = None;
  Timeline timeline_;
};

sigset_t controlSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

// Until SIGTERM or SIGINT: each SIGUSR1 closes the window.
void hold(Watch& watch) {
  watch.stopFollowing();
  const sigset_t signals = controlSignals();
  for (int signal = 0; sigwait(&signals, &signal) == 0 && signal == SIGUSR1;) {
    watch.pressCloseButton();
    std::puts("closed");
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace keln::bench

int main(int argc, char** argv) {
  using namespace keln::bench;
  Settings settings;
  if (!parse(argc, argv, settings)) return usage();
  // Blocked here, so --hold can wait for them; the program starts with none blocked.
  const sigset_t signals = controlSignals();
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("keln-bench-window-watch: no X display\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  Watch watch(display, settings);
  if (!watch.start()) return 1;
  const bool shown = watch.follow();
  const auto& t = watch.timeline();
  std::printf("window spawn_ns=%lld mapped_ns=%lld painted_ns=%lld shown_ns=%lld pid=%d\n",
              static_cast<long long>(t.spawn), static_cast<long long>(t.mapped), static_cast<long long>(t.painted),
              static_cast<long long>(t.shown), static_cast<int>(watch.pid()));
  std::fflush(stdout);
  if (shown && settings.hold) hold(watch);
  std::printf("exit status=%d\n", watch.stop());
  XCloseDisplay(display);
  return shown ? 0 : 1;
}
