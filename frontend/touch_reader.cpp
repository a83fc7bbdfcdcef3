// The panel's own touch layer: found among the evdev devices (or named by the
// user), grabbed so the desktop no longer sees it, and its first finger fed
// to the bottom screen.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"

namespace Frontend {

// A reader thread finds a touch device, grabs it and turns its events into panel pixels, which go
// out through touch_report. Run repeats the cycle: OpenDevice picks and grabs, ReadEvents follows
// one finger until the device fails or a stop is asked for, then the grab is released and the
// search starts again. The destructor ends either kind of wait, the pause between searches by
// condition variable and the poll by an eventfd, and then joins the thread.
std::atomic<int> touch_retry_ms{2000};
void (*touch_report)(int pressed, int x, int y) = second_display_touch;

// Opening and ioctls go through this table, so both can be replaced along with the folder; poll,
// read and close are called directly.
TouchDeviceOps& touch_device_ops() {
  static TouchDeviceOps ops{
      "/dev/input",
      [](const char* path, int flags) { return ::open(path, flags); },
      [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
  };
  return ops;
}

namespace {

// Each of these lines once per path in a process, though the reader retries.
std::set<std::string> g_reported_unopenable;
std::set<std::string> g_reported_not_direct;

// Unset, empty or anything beginning with 0 is off, so 01 is off too.
bool SwitchOn(const char* name) {
  const char* v = getenv(name);
  return v && *v && *v != '0';
}

// A bit beyond the array reads as clear. ABS_MT_POSITION_X is 0x35, or 53: byte 6, bit 5, within
// the 8 bytes asked for.
bool HasBit(const uint8_t* bits, size_t size, unsigned bit) {
  return bit / 8 < size && (bits[bit / 8] >> (bit % 8)) & 1;
}

struct Candidate {
  std::string path;
  std::string name;
};

}  // namespace

DrmLeaseTouch::DrmLeaseTouch(const TouchLog& panel_size, std::string choice)
    : panel(panel_size), device_choice(std::move(choice)) {
  swap_xy = SwitchOn("QM_SECOND_DISPLAY_TOUCH_SWAP_XY");
  invert_x = SwitchOn("QM_SECOND_DISPLAY_TOUCH_INVERT_X");
  invert_y = SwitchOn("QM_SECOND_DISPLAY_TOUCH_INVERT_Y");
  wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since Run uses the switches and wake_fd at once.
  thread = std::thread([this] { Run(); });
}

DrmLeaseTouch::~DrmLeaseTouch() {
  {
    // Setting stop under the mutex keeps it from falling between Run's check and its sleep, where
    // the notify would be missed.
    std::lock_guard<std::mutex> lock(wait_mutex);
    stop = true;
  }
  wait_cv.notify_all();
  const uint64_t one = 1;
  if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  if (thread.joinable()) thread.join();
  // Closed only after the join, as the reader polls this descriptor.
  if (wake_fd >= 0) close(wake_fd);
}

// Returns a grabbed descriptor, or -1 for Run to try again later. A choice starting with a slash
// is taken as the path without testing the device; auto or empty searches the folder; any other
// text must equal a device's name.
int DrmLeaseTouch::OpenDevice() {
  TouchDeviceOps& ops = touch_device_ops();
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  std::string path;
  if (!device_choice.empty() && device_choice[0] == '/') {
    path = device_choice;
  } else {
    const bool filter = !device_choice.empty() && device_choice != "auto";
    DIR* dir = opendir(ops.folder.c_str());
    if (!dir) return -1;
    std::vector<Candidate> found;
    while (dirent* e = readdir(dir)) {
      if (strncmp(e->d_name, "event", 5) != 0) continue;
      std::string p = ops.folder + "/" + e->d_name;
      int fd = ops.open(p.c_str(), flags);
      if (fd < 0) {
        if (g_reported_unopenable.insert(p).second)
          Log("drm-lease touch: cannot open {}: {}", p, strerror(errno));
        continue;
      }
      char name[80] = {};
      uint8_t props[4] = {};
      uint8_t abs_bits[8] = {};
      // Asks for one byte less than the buffer, so the name stays zero-terminated.
      ops.ioctl(fd, EVIOCGNAME(79), name);
      const bool got_props = ops.ioctl(fd, EVIOCGPROP(sizeof props), props) >= 0;
      const bool got_abs = ops.ioctl(fd, EVIOCGBIT(EV_ABS, sizeof abs_bits), abs_bits) >= 0;
      // A direct device lies over a screen, unlike a touchpad, and the second bit shows that it
      // reports multi-touch positions.
      if (got_props && got_abs && HasBit(props, sizeof props, INPUT_PROP_DIRECT) &&
          HasBit(abs_bits, sizeof abs_bits, ABS_MT_POSITION_X)) {
        found.push_back({p, name});
      } else if (strstr(name, "touch") && g_reported_not_direct.insert(p).second) {
        Log("drm-lease touch: {} ('{}') is not a direct-touch device", p, std::string(name));
      }
      // Each device is closed after the look; only the chosen one is opened again and grabbed.
      close(fd);
    }
    closedir(dir);

    const Candidate* chosen = nullptr;
    if (filter) {
      for (const auto& c : found) {
        if (c.name == device_choice) {
          chosen = &c;
          break;
        }
      }
      if (!chosen) return -1;
    } else if (found.size() == 1) {
      chosen = &found[0];
    } else {
      // With several devices, one is taken only if it alone has bottom in its name. Finding none
      // also ends here, with a count of 0.
      int bottoms = 0;
      for (const auto& c : found) {
        if (c.name.find("bottom") != std::string::npos) {
          chosen = &c;
          ++bottoms;
        }
      }
      if (bottoms != 1) {
        Log("drm-lease touch: {} touch devices found and none is unambiguous, set "
            "QM_SECOND_DISPLAY_TOUCH explicitly",
            found.size());
        return -1;
      }
    }
    path = chosen->path;
  }

  int fd = ops.open(path.c_str(), flags);
  if (fd < 0) return -1;
  // The grab makes this reader the only receiver of the events; without it the desktop would act
  // on them too.
  if (ops.ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(1)) < 0) {
    Log("drm-lease touch: EVIOCGRAB on {} failed: {}", path, strerror(errno));
    close(fd);
    return -1;
  }
  char name[64] = {};
  ops.ioctl(fd, EVIOCGNAME(63), name);
  Log("drm-lease touch: grabbed {} ('{}')", path, std::string(name));
  return fd;
}

// Returns on a stop, an error or a vanished device; releasing the grab and closing are left to
// Run.
void DrmLeaseTouch::ReadEvents(int fd) {
  TouchDeviceOps& ops = touch_device_ops();
  input_absinfo ax{}, ay{};
  if (ops.ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &ax) < 0 ||
      ops.ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &ay) < 0) {
    Log("drm-lease touch: failed to read axis ranges");
    return;
  }
  const float range_x = float(ax.maximum - ax.minimum);
  const float range_y = float(ay.maximum - ay.minimum);
  // Both ranges are divisors below.
  if (!(range_x > 0) || !(range_y > 0)) {
    Log("drm-lease touch: degenerate axis ranges");
    return;
  }
  int slot = 0;
  // The kernel sends only values that changed, so the current position is the starting point until
  // an event replaces it.
  int x = ax.value, y = ay.value;
  int tracking_id = -1;
  bool down = false;
  input_event events[64];
  static_assert(sizeof(input_event) == 24);

  while (!stop.load()) {
    // The second descriptor wakes the wait as soon as the reader is stopped.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const pollfd& p = fds[0];
    // The timeout bounds how long a stop can go unnoticed if the eventfd could not be made.
    int r = poll(fds, wake_fd >= 0 ? 2 : 1, 500);
    if (stop.load()) return;
    if (r < 0 && errno != EINTR) return;
    if (r > 0 && (p.revents & POLLIN)) {
      ssize_t n = read(fd, events, sizeof events);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        Log("drm-lease touch: read failed: {}", strerror(errno));
        return;
      }
      // A device that reached its end (a closed pipe, a vanished node) reads 0.
      if (n == 0 && (p.revents & POLLHUP)) return;
      for (ssize_t i = 0; i < n / ssize_t(sizeof(input_event)); ++i) {
        const input_event& ev = events[i];
        // Values are only gathered here; they belong together once SYN_REPORT closes the group.
        // Events for slots other than 0 are passed over, so further fingers have no effect.
        if (ev.type == EV_ABS) {
          if (ev.code == ABS_MT_SLOT)
            slot = ev.value;
          else if (slot == 0 && ev.code == ABS_MT_POSITION_X)
            x = ev.value;
          else if (slot == 0 && ev.code == ABS_MT_POSITION_Y)
            y = ev.value;
          else if (slot == 0 && ev.code == ABS_MT_TRACKING_ID)
            tracking_id = ev.value;
        } else if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
          // With an axis of 0 to 4095 and a panel 1280 wide, a raw 1024 gives 0.25 and so pixel
          // 320.
          const float xn = float(x - ax.minimum) / range_x;
          const float yn = float(y - ay.minimum) / range_y;
          float u = swap_xy ? yn : xn;
          float v = swap_xy ? xn : yn;
          // Inverting after the swap makes the switches apply to the panel's axes and not the
          // sensor's.
          if (invert_x) u = 1.0f - u;
          if (invert_y) v = 1.0f - v;
          const int px = int(u * float(panel.width));
          const int py = int(v * float(panel.height));
          // A tracking id of 0 or more means the finger is on the glass, and -1 that it left. Only
          // the first contact is logged, moves are reported with each group, and the lift is
          // reported once.
          if (tracking_id >= 0 && !down) {
            Log("drm-lease touch: down {} {}", px, py);
            touch_report(1, px, py);
            down = true;
          } else if (tracking_id >= 0) {
            touch_report(1, px, py);
          } else if (down) {
            touch_report(0, 0, 0);
            down = false;
          }
        }
      }
    } else if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      return;
    }
  }
}

void DrmLeaseTouch::Run() {
  while (!stop.load()) {
    int fd = OpenDevice();
    if (fd < 0) {
      std::unique_lock<std::mutex> lock(wait_mutex);
      // The predicate lets the destructor cut the pause short.
      wait_cv.wait_for(lock, std::chrono::milliseconds(touch_retry_ms.load()),
                       [this] { return stop.load(); });
      continue;
    }
    ReadEvents(fd);
    touch_device_ops().ioctl(fd, EVIOCGRAB, nullptr);
    close(fd);
    // A finger held while the device went away is lifted.
    touch_report(0, 0, 0);
  }
}

}  // namespace Frontend
