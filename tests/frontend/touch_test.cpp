// The panel's touch reader over fake evdev devices: event records go through
// pipes, the device questions are answered from a table.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// One touch device as the reader sees it: the read end of a pipe stands in for its event node, and
// FakeIoctl answers from these fields. Tests write events into pipe_fds[1]. Both axes share min
// and max.
struct FakeDevice {
  std::string file;  // name in the folder
  std::string name;
  bool direct = true;
  bool multitouch = true;
  bool openable = true;
  bool grab_fails = false;
  int min = 0, max = 4095;
  int pipe_fds[2] = {-1, -1};
  // Set once the device is unplugged, so that later opens are refused while g_open can still point
  // to it.
  bool gone = false;
};

struct Touch {
  int pressed, x, y;
  bool operator==(const Touch&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Touch& t) {
  return o << "(" << t.pressed << " " << t.x << " " << t.y << ")";
}

// Guards the recorded state below, because the reader's hooks change it while the test body polls
// it.
std::mutex g_mutex;
std::vector<Touch> g_touches;
std::vector<std::unique_ptr<FakeDevice>> g_devices;
// No hook sees a close, so entries stay until SetUp. A descriptor number that is used again is
// simply overwritten by the next FakeOpen.
std::map<int, FakeDevice*> g_open;  // descriptor to device
std::string g_grabbed;
int g_opens = 0;

// Compares two ioctl requests without their size field. EVIOCGNAME(0) and EVIOCGNAME(256) differ
// only in those bits, so the fake need not know how large the reader's buffer is.
bool Same(unsigned long a, unsigned long b) {
  const unsigned long no_size = ~(unsigned long)(_IOC_SIZEMASK << _IOC_SIZESHIFT);
  return (a & no_size) == (b & no_size);
}

int FakeIoctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_open.find(fd);
  if (it == g_open.end()) return errno = ENOTTY, -1;
  FakeDevice& d = *it->second;
  if (request == EVIOCGRAB) {
    // A null argument means release, which succeeds even for a device that refuses to be grabbed.
    if (arg && d.grab_fails) return errno = EBUSY, -1;
    g_grabbed = arg ? d.file : "";
    return 0;
  }
  if (Same(request, EVIOCGNAME(0))) {
    // The buffer's size travels inside the request number, so a name that is too long is cut there
    // instead of running past the buffer.
    const size_t size = _IOC_SIZE(request);
    snprintf(static_cast<char*>(arg), size, "%s", d.name.c_str());
    return int(d.name.size());
  }
  if (Same(request, EVIOCGPROP(0))) {
    static_cast<uint8_t*>(arg)[0] = d.direct ? 1 << INPUT_PROP_DIRECT : 0;
    return 4;
  }
  if (Same(request, EVIOCGBIT(EV_ABS, 0))) {
    uint8_t* bits = static_cast<uint8_t*>(arg);
    // ABS_MT_POSITION_X is 53, so this sets bit 5 of byte 6. The bit is only OR-ed in: the
    // caller's buffer has to be zeroed beforehand.
    if (d.multitouch) bits[ABS_MT_POSITION_X / 8] |= 1 << (ABS_MT_POSITION_X % 8);
    return 8;
  }
  if (request == EVIOCGABS(ABS_MT_POSITION_X) || request == EVIOCGABS(ABS_MT_POSITION_Y)) {
    auto* info = static_cast<input_absinfo*>(arg);
    *info = {};
    info->value = d.min;
    info->minimum = d.min;
    info->maximum = d.max;
    return 0;
  }
  return errno = ENOTTY, -1;
}

int FakeOpen(const char* path, int) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Counts failed opens too, since scans() measures the reader's progress by this number.
  ++g_opens;
  for (auto& d : g_devices) {
    if (Frontend::touch_device_ops().folder + "/" + d->file != path) continue;
    if (!d->openable || d->gone) return errno = EACCES, -1;
    // The reader gets a duplicate, so it can close its descriptor and open the device again while
    // the fixture keeps the pipe's read end.
    int fd = fcntl(d->pipe_fds[0], F_DUPFD_CLOEXEC, 0);
    g_open[fd] = d.get();
    return fd;
  }
  return errno = ENOENT, -1;
}

// Swaps the reader's device hooks, retry delay and report callback for fakes. A test adds its
// devices, calls start(), then polls what the hooks recorded. The table-driven tests also call
// SetUp and TearDown themselves, to give each row fresh state.
class TouchReader : public ::testing::Test {
 protected:
  void SetUp() override {
    g_devices.clear();
    g_open.clear();
    g_touches.clear();
    g_grabbed.clear();
    g_opens = 0;
    auto& ops = Frontend::touch_device_ops();
    ops.folder = folder.path();
    ops.open = FakeOpen;
    ops.ioctl = FakeIoctl;
    // Far shorter than the 2000 ms that TearDown puts back, so tests that need several attempts
    // finish quickly.
    Frontend::touch_retry_ms = 20;
    Frontend::touch_report = [](int p, int x, int y) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_touches.push_back({p, x, y});
    };
    for (const char* v : {"QM_SECOND_DISPLAY_TOUCH_SWAP_XY", "QM_SECOND_DISPLAY_TOUCH_INVERT_X",
                          "QM_SECOND_DISPLAY_TOUCH_INVERT_Y"})
      unsetenv(v);
    // A folder entry with no device behind it. The reader should pass over it: an open would raise
    // g_opens, and scans() counts only added devices.
    std::ofstream(folder.file("mouse0"));
  }
  void TearDown() override {
    // The reader goes first. While it lives it may call the hooks or read the pipes, which the
    // following lines restore and close.
    reader.reset();
    Frontend::touch_device_ops() = saved;
    Frontend::touch_retry_ms = 2000;
    Frontend::touch_report = second_display_touch;
    for (auto& d : g_devices)
      for (int fd : d->pipe_fds)
        if (fd >= 0) close(fd);
  }

  // Call this before start(), as g_devices is changed without the lock. The returned reference
  // stays valid when more devices are added, because the vector holds pointers. The empty file
  // makes the device show up in a folder listing.
  FakeDevice& add(const std::string& file, const std::string& name) {
    auto d = std::make_unique<FakeDevice>();
    d->file = file;
    d->name = name;
    EXPECT_EQ(pipe2(d->pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    std::ofstream(folder.file(file));
    g_devices.push_back(std::move(d));
    return *g_devices.back();
  }
  void start(const std::string& choice) {
    reader = std::make_unique<Frontend::DrmLeaseTouch>(panel, choice);
  }
  // Waits until the reader scanned the folder a few times.
  void scans(int rounds) {
    // With three devices, four rounds mean twelve opens. The count rises as an open begins, so the
    // last round may not have logged anything yet; tests therefore wait for more rounds than they
    // check for.
    const int per_round = int(g_devices.size());
    EXPECT_TRUE(qmtest::wait_for([&] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return g_opens >= rounds * (per_round ? per_round : 1);
    }));
  }
  std::string grabbed() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_grabbed;
  }
  void send(FakeDevice& d, std::vector<std::array<int, 3>> events) {
    std::vector<input_event> records;
    for (auto& e : events) {
      input_event ev{};
      ev.type = uint16_t(e[0]);
      ev.code = uint16_t(e[1]);
      ev.value = e[2];
      records.push_back(ev);
    }
    // A single write keeps the group together: so few records fit well within what a pipe takes
    // atomically. A failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(write(d.pipe_fds[1], records.data(), records.size() * sizeof(input_event)),
              ssize_t(records.size() * sizeof(input_event)));
  }
  // Returns a copy of all reports since SetUp. After a timeout the list can be shorter than asked
  // for, so check its size before indexing.
  std::vector<Touch> touches(size_t at_least) {
    EXPECT_TRUE(qmtest::wait_for([&] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return g_touches.size() >= at_least;
    }));
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_touches;
  }

  // Copied while the fixture is constructed, before SetUp replaces the hooks.
  Frontend::TouchDeviceOps saved = Frontend::touch_device_ops();
  qmtest::TempDir folder{"input"};
  // The panel's width and height, to which device coordinates are scaled.
  Frontend::TouchLog panel{1000, 500};
  std::unique_ptr<Frontend::DrmLeaseTouch> reader;
};

constexpr int kSyn = EV_SYN, kAbs = EV_ABS;
std::array<int, 3> Syn() { return {kSyn, SYN_REPORT, 0}; }
std::array<int, 3> Abs(int code, int value) { return {kAbs, code, value}; }

}  // namespace

// The first two rows swap the names between the files, which shows that "bottom" decides and not
// the event number. A lone device needs no such word, and an exact name overrides the preference.
TEST_F(TouchReader, ChoosesTheDevice) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> devices;  // file, name
    std::string choice;
    std::string want;  // file grabbed, empty: none
  } cases[] = {
      {{{"event3", "Panel touch top"}, {"event4", "Panel touch bottom"}}, "auto", "event4"},
      {{{"event3", "Panel touch bottom"}, {"event4", "Panel touch top"}}, "", "event3"},
      {{{"event7", "Only touch"}}, "auto", "event7"},
      {{{"event3", "Panel touch top"}, {"event4", "Panel touch bottom"}},
       "Panel touch top",
       "event3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    SetUp();
    for (auto& [file, name] : c.devices) add(file, name);
    start(c.choice);
    EXPECT_TRUE(qmtest::wait_for([&] { return grabbed() == c.want; })) << grabbed();
    TearDown();
    // The folder outlives the row, so files left behind would be listed again in the next one.
    for (auto& [file, name] : c.devices) unlink(folder.file(file).c_str());
  }
}

TEST_F(TouchReader, NoUnambiguousDeviceIsRetriedWithItsLine) {
  add("event1", "Panel touch top");
  add("event2", "Panel touch upper");
  CaptureStderr();
  start("auto");
  scans(3);
  // Stopping the reader before the capture ends gets its last lines into the log.
  reader.reset();
  std::string log = GetCapturedStderr();
  EXPECT_EQ(grabbed(), "");
  const std::string line =
      "[second-display] drm-lease touch: 2 touch devices found and none is unambiguous, set "
      "QM_SECOND_DISPLAY_TOUCH explicitly\n";
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << "said on every attempt";
}

TEST_F(TouchReader, UnusableDevicesAreNamedOncePerPath) {
  FakeDevice& locked = add("event1", "Locked touch");
  locked.openable = false;
  FakeDevice& pad = add("event2", "Laptop touchpad");
  pad.direct = false;
  // Differs from the touchpad above only in its name, yet must go unmentioned: the complaint about
  // indirect devices depends on the name.
  add("event3", "Keyboard").direct = false;
  CaptureStderr();
  start("auto");
  scans(4);
  reader.reset();
  std::string log = GetCapturedStderr();
  auto count = [&](const std::string& s) {
    int n = 0;
    for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(
      count("drm-lease touch: cannot open " + folder.file("event1") + ": Permission denied\n"), 1)
      << log;
  EXPECT_EQ(count("drm-lease touch: " + folder.file("event2") +
                  " ('Laptop touchpad') is not a direct-touch device\n"),
            1)
      << log;
  EXPECT_EQ(count("Keyboard"), 0);
  // The summary comes back with each attempt, unlike the lines about single paths.
  EXPECT_GE(count("0 touch devices found"), 2);
}

// The device would fail both the direct-touch and the multitouch test, so a grab shows that a
// given path skips them.
TEST_F(TouchReader, ExplicitPathIsGrabbedUnchecked) {
  FakeDevice& d = add("event9", "Not direct at all");
  d.direct = false;
  d.multitouch = false;
  CaptureStderr();
  start(folder.file("event9"));
  EXPECT_TRUE(qmtest::wait_for([&] { return grabbed() == "event9"; }));
  reader.reset();
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("drm-lease touch: grabbed " + folder.file("event9") +
                                             " ('Not direct at all')\n"));
}

TEST_F(TouchReader, RefusedGrabIsRetried) {
  add("event1", "Panel touch").grab_fails = true;
  CaptureStderr();
  start("auto");
  scans(3);
  reader.reset();
  std::string log = GetCapturedStderr();
  const std::string line =
      "drm-lease touch: EVIOCGRAB on " + folder.file("event1") + " failed: Device or resource busy";
  // Looks for a second occurrence. If there is no first one, npos + 1 wraps to 0 and the search
  // fails again, so the check still catches it.
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << log;
}

TEST_F(TouchReader, FollowsTheFirstFinger) {
  FakeDevice& d = add("event1", "Panel touch");
  d.min = 100;
  d.max = 4195;
  CaptureStderr();
  start("auto");
  ASSERT_TRUE(qmtest::wait_for([&] { return grabbed() == "event1"; }));
  send(d, {Abs(ABS_MT_SLOT, 0), Abs(ABS_MT_TRACKING_ID, 7), Abs(ABS_MT_POSITION_X, 100),
           Abs(ABS_MT_POSITION_Y, 100), Syn()});
  // No slot event is needed, as slot 0 is still current. (2147 - 100) * 1000 / 4095 is 499.9,
  // which is cut to 499.
  send(d, {Abs(ABS_MT_POSITION_X, 2147), Syn()});
  // A second finger moving while the first rests changes nothing.
  send(d, {Abs(ABS_MT_SLOT, 1), Abs(ABS_MT_TRACKING_ID, 8), Abs(ABS_MT_POSITION_X, 4000),
           Abs(ABS_MT_POSITION_Y, 4000), Syn()});
  // The first finger lifts while the second stays down.
  send(d, {Abs(ABS_MT_SLOT, 0), Abs(ABS_MT_TRACKING_ID, -1), Syn()});
  // Down again at the axes' ends: one past the panel's last pixel.
  send(d, {Abs(ABS_MT_TRACKING_ID, 9), Abs(ABS_MT_POSITION_X, 4195), Abs(ABS_MT_POSITION_Y, 4195),
           Syn(), Syn()});
  // One report per SYN_REPORT, even when nothing changed: hence the repeated 499 for the second
  // finger and the repeated 1000 for the doubled Syn. A lift is reported at 0, 0.
  const std::vector<Touch> want = {{1, 0, 0}, {1, 499, 0},    {1, 499, 0},
                                   {0, 0, 0}, {1, 1000, 500}, {1, 1000, 500}};
  EXPECT_EQ(touches(want.size()), want);
  // The device goes away with the finger down: it is lifted and searched for again.
  {
    // Must be set before the pipe closes, or the reader could notice the hangup and open the
    // device again first.
    std::lock_guard<std::mutex> lock(g_mutex);
    d.gone = true;
  }
  close(d.pipe_fds[1]);
  // Keeps TearDown from closing this descriptor number a second time.
  d.pipe_fds[1] = -1;
  auto all = touches(want.size() + 1);
  ASSERT_GE(all.size(), want.size() + 1);
  EXPECT_EQ(all[want.size()], (Touch{0, 0, 0}));
  EXPECT_TRUE(qmtest::wait_for([&] { return grabbed() == ""; }));
  reader.reset();
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("drm-lease touch: down 0 0\n"));
  EXPECT_THAT(log, HasSubstr("drm-lease touch: down 1000 500\n"));
}

// The touch at 250, 750 of 1000 scales to 250, 375 on the 1000 by 500 panel. Swapping exchanges
// the axes before scaling, giving 750, 125. Inversion comes after the swap: the last row turns 750
// into 1000 - 750 = 250. An empty value or "0" leaves a switch off.
TEST_F(TouchReader, AxisSwitches) {
  struct Case {
    const char* swap;
    const char* invert_x;
    const char* invert_y;
    Touch want;
  } cases[] = {
      {nullptr, nullptr, nullptr, {1, 250, 375}}, {"0", "", nullptr, {1, 250, 375}},
      {"yes", nullptr, nullptr, {1, 750, 125}},   {nullptr, "1", nullptr, {1, 750, 375}},
      {nullptr, nullptr, "on", {1, 250, 125}},    {"1", "1", nullptr, {1, 250, 125}},
  };
  for (auto& c : cases) {
    // Clears the three variables, so the row's own values have to be set after it and before
    // start().
    SetUp();
    auto set = [](const char* name, const char* v) {
      if (v)
        setenv(name, v, 1);
      else
        unsetenv(name);
    };
    set("QM_SECOND_DISPLAY_TOUCH_SWAP_XY", c.swap);
    set("QM_SECOND_DISPLAY_TOUCH_INVERT_X", c.invert_x);
    set("QM_SECOND_DISPLAY_TOUCH_INVERT_Y", c.invert_y);
    FakeDevice& d = add("event1", "Panel touch");
    d.max = 1000;
    start("auto");
    ASSERT_TRUE(qmtest::wait_for([&] { return grabbed() == "event1"; }));
    // A quarter across, three quarters down.
    send(d, {Abs(ABS_MT_TRACKING_ID, 1), Abs(ABS_MT_POSITION_X, 250), Abs(ABS_MT_POSITION_Y, 750),
             Syn()});
    EXPECT_EQ(touches(1).at(0), c.want) << (c.swap ? c.swap : "-");
    TearDown();
    unlink(folder.file("event1").c_str());
  }
}
