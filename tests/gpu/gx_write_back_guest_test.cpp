// A write-back the game's CPU waits for, asked by scripted guest threads
// through SendSyncRequest on a gsp::Gpu session: the waiting thread gives the
// run token up, so that another runs meanwhile, and a stop of the guest
// threads ends its wait. The kernel's free asks for one too, outside the
// kernel mutex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "hle/dsp/dsp_internal.h"
#include "hle/fs/fs.h"
#include "hle/fs/fs_internal.h"
#include "hle/services/services_internal.h"
#include "render/pica_guest_pictures.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"
#include "tests/gpu/gx_test_util.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/hle/soc_test_util.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kAsking = 0x00320000;  // set just before the request

// What the log says of a write-back the CPU waited for in vain, line by line.
std::vector<std::string> undone_lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    if (line.rfind("gsp: write-back of ", 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// InvalidateDataCache over a page the renderer says a picture is on its way to.
KScript invalidate(uint32_t session) {
  return KScript()
      .log(1)
      .tls_store(0x80, 0x00090082)
      .tls_store(0x84, 0x14000000)
      .tls_store(0x88, 0x1000)
      .tls_store(0x8C, 0)
      .tls_store(0x90, 0xFFFF8001)
      .store(kAsking, 1)
      .svc(0x32, session)
      .log(3)
      .end();
}

class GxWriteBackGuest : public testing::Test {
 protected:
  static void SetUpTestSuite() { kt_start_scripted_kernel(); }
  void SetUp() override {
    kt_clear_log();
    kt_write(kAsking, 0);
    recorder.set_pending_everywhere(1);
  }
  GspGame game;
  RendererRecorder recorder;
};

TEST_F(GxWriteBackGuest, TheWaitingThreadLetsAnotherRun) {
  BusyGxThread busy;
  const uint32_t session = srv_open_session("gsp::Gpu");
  ASSERT_NE(session, 0u);
  const uint32_t a = kt_spawn(30, invalidate(session), 0x00210000, 0x00280000, 0x0F000000);
  const uint32_t b = kt_spawn(40, KScript().spin_until(kAsking, 1).log(2).end(), 0x00218000,
                              0x00288000, 0x0E000000);
  // The worse thread runs while the better one waits for the GX thread.
  EXPECT_TRUE(kt_wait_for([] { return kt_log().size() >= 2; }, 1500));
  CaptureStderr();
  busy.gate.release();
  const bool finished =
      kt_wait_for([&] { return kt_thread_of(a)->finished && kt_thread_of(b)->finished; });
  EXPECT_EQ(undone_lines(GetCapturedStderr()), std::vector<std::string>{})
      << "a wait that was served";
  ASSERT_TRUE(finished);
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));
  std::lock_guard<std::mutex> hold(recorder.lock);
  EXPECT_EQ(recorder.calls.back(), "write_back 14000000-14001000");
}

// A quick load stops the guest threads: one waiting for the GX thread
// stops too, long before the GX thread is free.
TEST_F(GxWriteBackGuest, AStopEndsTheWait) {
  BusyGxThread busy;
  const uint32_t session = srv_open_session("gsp::Gpu");
  const uint32_t before = gt_write_back_requests();
  const uint32_t a = kt_spawn(30, invalidate(session), 0x00210000, 0x00280000, 0x0F000000);
  ASSERT_TRUE(kt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
  CaptureStderr();
  EXPECT_EQ(kernel_stop_threads(1000), 0) << "the waiting thread never stopped";
  // The line comes before the thread parks: the stop has seen it.
  EXPECT_EQ(undone_lines(GetCapturedStderr()),
            std::vector<std::string>{"gsp: write-back of 14000000-14001000 for the CPU not done: "
                                     "a stop of the guest threads came first"});
  busy.gate.release();
  kernel_resume_threads();
  ASSERT_TRUE(kt_wait_for([&] { return kt_thread_of(a)->finished.load() != 0; }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3}));
}

// A picture of kNew bytes on its way to guest [kPic, kPic + kPicSize) over
// bytes of kOld: the GX thread lands it at the first write-back that
// reaches it, as a renderer does.
constexpr uint32_t kPic = 0x14000000, kPicSize = 0x1000;
constexpr uint8_t kOld = 0x02, kNew = 0x6E;

class PictureOnItsWay {
 public:
  PictureOnItsWay() {
    memset(guest_ptr(kPic), kOld, kPicSize);
    pending().store(true);
    pica_pending_publish({{kPic, kPic + kPicSize, pica_game_log_mark()}});
    static const GxRendererCalls kCalls = {
        [](uint32_t s, uint32_t e) {
          if (!over(s, e) || !pending().exchange(false)) return;
          memset(guest_ptr(kPic), kNew, kPicSize);
          pica_pending_publish({});
        },
        [](uint32_t, uint32_t) {},
        [](uint32_t, uint32_t) {},
        [](uint32_t, uint32_t, uint32_t, int) {},
        [](const GxLines&) {},
        [](uint32_t, uint32_t) {},
        [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; },
        [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; },
        [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; },
        [](uint32_t s, uint32_t e) { return over(s, e) && pending().load() ? 1 : 0; },
        [](uint32_t) {},
    };
    gx_set_renderer_calls(&kCalls);
  }
  ~PictureOnItsWay() {
    // Every write-back asked for is served before the renderer goes.
    gt_wait_for([] {
      gsp_lock();
      const bool served = g_gsp.write_back_finished == g_gsp.write_back_request;
      gsp_unlock();
      return served;
    });
    gx_set_renderer_calls(nullptr);
    pica_pending_publish({});
  }

 private:
  static std::atomic<bool>& pending() {
    static std::atomic<bool> p{false};
    return p;
  }
  static bool over(uint32_t s, uint32_t e) { return s < kPic + kPicSize && kPic < e; }
};

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

// The lines of the log that the game's debug strings make.
std::string game_lines(const std::string& err) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    if (err.compare(at, 6, "game: ") == 0) out += err.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return out;
}

std::string archives_open() {
  int n = 0;
  for (int i = 1; i < FS_SLOTS; ++i) n += fs_archive_table()[i].id != 0;
  return std::to_string(n) + " archives open";
}

std::string words(uint32_t a, uint32_t b) {
  char text[32];
  snprintf(text, sizeof text, "%08x %08x", a, b);
  return text;
}

// A svc a thread issues whose read for the game lies in the picture.
struct Reader {
  const char* name;
  uint32_t svc;
  // Sets it up and gives its r0-r5; a request goes into cmd.
  std::function<std::vector<uint32_t>(uint32_t* cmd)> setup;
  // What the game can see of what it did (err: the log meanwhile; r: its
  // registers after it).
  std::function<std::string(const std::string& err, const uint32_t* r)> effect;
  std::string issued_again;  // the effect once it is issued again
};

// A thread's read for the game that a stop of the guest threads cuts short
// (the GX thread at work, a quick load stopping the threads) acts on none of
// the bytes from before the picture: no reply, no register, no byte written,
// sent or saved, nothing changed. The svc is left to be issued again, its
// registers and request as they came; issued again once the stop is over,
// it acts on the picture.
TEST_F(GxWriteBackGuest, AReadAStopCutsShortActsOnNothingAndIsIssuedAgain) {
  const std::string dir = qmtest::make_temp_dir("cut_short");
  setenv("ZUM_SAVE_DIR", (dir + "/save").c_str(), 1);
  constexpr uint32_t kMoved = 0x14100000, kValues = 0x14101000;
  GuestCaller other(9);  // opens what the readers use, on a command buffer of its own
  uint32_t sdmc = 0;
  ASSERT_EQ(fs_open_archive(FS_ARCHIVE_SDMC, 1, 0, 0, &sdmc), 0u);
  const std::string sdmc_root = dir + "/save/sdmc";
  KernelObject* block = nullptr;
  int client = -1;
  int32_t socket_fd = 0;
  auto folder = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sdmc_root))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += n + " ";
    return text;
  };
  auto shadow_pair = [](const std::string&, const uint32_t*) {
    return words(gsp_shadow()[0x800], gsp_shadow()[0x801]);
  };
  auto r0_r1 = [](const std::string&, const uint32_t* r) { return words(r[0], r[1]); };
  const Reader readers[] = {
      {"OutputDebugString", 0x3D,
       [](uint32_t*) {
         return std::vector<uint32_t>{kPic, 8};
       },
       [](const std::string& err, const uint32_t*) { return game_lines(err); }, "game: nnnnnnnn\n"},
      {"MapMemoryBlock", 0x1F,
       [&](uint32_t*) {
         block = kernel_object_new(KOBJ_SHMEM);
         block->address = kPic;
         block->size = kPicSize;
         memset(guest_ptr(kMoved), 0, kPicSize);
         return std::vector<uint32_t>{kernel_handle_alloc(block), kMoved};
       },
       [&](const std::string&, const uint32_t*) {
         return words(block->address, guest_ptr(kMoved)[0]);
       },
       words(kMoved, kNew)},
      {"WriteHWRegs", 0x32,
       [](uint32_t* cmd) {
         memset(gsp_shadow() + 0x800, 0, 8);
         const uint32_t request[] = {0x00010082, 0x2000, 8, 8 << 14 | 2, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("gsp::Gpu")};
       },
       shadow_pair, "6e6e6e6e 6e6e6e6e"},
      {"WriteHWRegsWithMask", 0x32,
       [](uint32_t* cmd) {
         memset(gsp_shadow() + 0x800, 0, 8);
         const uint32_t request[] = {0x00020084, 0x2000,          8,           8 << 14 | 2,
                                     kPic,       8 << 14 | 0x402, kPic + 0x100};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("gsp::Gpu")};
       },
       shadow_pair, "6e6e6e6e 6e6e6e6e"},
      // No byte of its own: the game reads guest memory once it replies.
      {"InvalidateDataCache", 0x32,
       [](uint32_t* cmd) {
         const uint32_t request[] = {0x00090082, kPic, kPicSize, 0, 0xFFFF8001};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("gsp::Gpu")};
       },
       [](const std::string&, const uint32_t*) { return hex(guest_ptr(kPic), 4); }, "6e6e6e6e"},
      {"fs Write", 0x32,
       [&](uint32_t* cmd) {
         uint32_t file = 0;
         const uint32_t path = other.put_text("/saved.bin");
         EXPECT_EQ(fs_open_file(sdmc, 3, 11, path, 7, &file), 0u);
         const uint32_t request[] = {0x08030102, 0, 0, 8, 0, 8 << 4 | 0xA, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{file};
       },
       [&](const std::string&, const uint32_t*) {
         return qmtest::read_file(sdmc_root + "/saved.bin");
       },
       "nnnnnnnn"},
      // The path is read from the picture: "old" before it, "nnnnnnnn" in it.
      {"fs CreateDirectory", 0x32,
       [&](uint32_t* cmd) {
         memcpy(guest_ptr(kPic), "old\0\0\0\0", 8);
         const uint32_t request[] = {0x08090102, 0, sdmc, 0, 3, 8, 0, 8 << 14 | 0x402, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("fs:USER")};
       },
       [&](const std::string&, const uint32_t*) { return folder(); }, "nnnnnnnn saved.bin "},
      // A binary path read from the picture; the RomFS opens whatever it says.
      {"fs OpenArchive's path", 0x32,
       [](uint32_t* cmd) {
         const uint32_t request[] = {0x080C00C2, FS_ARCHIVE_ROMFS, 2, 8, 8 << 14 | 0x802, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("fs:USER")};
       },
       [](const std::string&, const uint32_t*) { return archives_open(); }, "2 archives open"},
      {"soc send", 0x32,
       [&](uint32_t* cmd) {
         SocCaller g(10);
         uint16_t port = 0;
         const int32_t listener = soc_listener(g, &port);
         client = soc_connect_client(port);
         const int32_t fd = g.accept(listener);
         EXPECT_GT(fd, 0);
         const uint32_t request[] = {0x00090106, uint32_t(fd), 8, 0, 0, 0x20, 0, 0, 0, 0, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("soc:U")};
       },
       [&](const std::string&, const uint32_t*) {
         uint8_t got[16];
         const ssize_t n = recv(client, got, sizeof got, MSG_DONTWAIT);
         return n > 0 ? hex(got, size_t(n)) : std::string();
       },
       "6e6e6e6e6e6e6e6e"},
      // 127.0.0.1 port 0 before the picture: a bind; the picture's bytes
      // are no address.
      {"soc bind's address", 0x32,
       [&](uint32_t* cmd) {
         SocCaller g(10);
         socket_fd = g.open();
         EXPECT_GT(socket_fd, 0);
         const uint8_t loopback[8] = {8, 2, 0, 0, 127, 0, 0, 1};
         memcpy(guest_ptr(kPic), loopback, 8);
         const uint32_t request[] = {0x00050084, uint32_t(socket_fd), 8, 0, 0, 0, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("soc:U")};
       },
       [&](const std::string&, const uint32_t*) {
         sockaddr_in a{};
         socklen_t length = sizeof a;
         getsockname(soc_host_socket(uint32_t(socket_fd)), reinterpret_cast<sockaddr*>(&a),
                     &length);
         return std::string(a.sin_port ? "bound" : "unbound");
       },
       "unbound"},
      {"APT SendParameter's capture size", 0x32,
       [](uint32_t* cmd) {
         apt_reset_for_tests();
         const uint32_t request[] = {0x000C0104, 0x300, 0x401, 2, 4, 0, 0, 0, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("APT:U")};
       },
       [](const std::string&, const uint32_t*) {
         return std::string(apt_state()->pending ? "parameter sent" : "none");
       },
       "parameter sent"},
      // The pipe's state byte: 2 (before the picture) starts the DSP.
      {"dsp WriteProcessPipe", 0x32,
       [](uint32_t* cmd) {
         dsp_no_thread_for_tests();
         dsp_reset_for_tests();
         const uint32_t request[] = {0x000D0082, 2, 1, 1 << 14 | 0x402, kPic};
         memcpy(cmd, request, sizeof request);
         return std::vector<uint32_t>{srv_open_session("dsp::DSP")};
       },
       [](const std::string&, const uint32_t*) {
         return std::string(g_dsp.running.load() ? "running" : "stopped");
       },
       "stopped"},
      {"WaitSynchronizationN's handles", 0x25,
       [](uint32_t*) {
         return std::vector<uint32_t>{0, kPic, 1, 0, 0};
       },
       r0_r1, words(KRESULT_INVALID_HANDLE, 0)},
      // Not less than 0 either way: it would not wait, and reply at once.
      {"ArbitrateAddress' word", 0x22,
       [](uint32_t*) { return std::vector<uint32_t>{0x1234, kPic, 1, 0, 0, 0}; }, r0_r1,
       words(0, kPic)},
      {"ConnectToPort's name", 0x2D,
       [](uint32_t*) {
         return std::vector<uint32_t>{0x1234, kPic};
       },
       r0_r1, words(KRESULT_NO_SUCH_PORT, 0)},
      {"GetResourceLimitLimitValues' names", 0x3A,
       [](uint32_t*) {
         memset(guest_ptr(kValues), 0xEE, 8);
         return std::vector<uint32_t>{kValues, 0x1234, kPic, 1};
       },
       [](const std::string&, const uint32_t*) { return hex(guest_ptr(kValues), 8); },
       "0000000000000000"},
  };
  GuestThread* t = kt_make_thread();
  t->cpu.tpidruro = kernel_tls_address(t->slot);
  uint32_t* cmd = ipc_command_buffer(t);
  ASSERT_NE(cmd, nullptr);
  GuestCpu* c = guest_cpu(t);
  auto issue = [&](const Reader& r, const std::vector<uint32_t>& regs, bool stopped) {
    memcpy(c->r, regs.data(), 6 * 4);
    t->stop_requested.store(stopped ? 1 : 0);
    kernel_set_current_thread(t);
    CaptureStderr();
    if (stopped) {
      svc_enter(t, r.svc, 0x00100000);
    } else {
      svc_dispatch(r.svc, 0x00100000);
    }
    const std::string err = GetCapturedStderr();
    kernel_set_current_thread(nullptr);
    // A wait for the GX thread took the run token back on the way out.
    kernel_lock();
    if (g_kernel.holder.load() == t) kernel_handover_locked();
    kernel_unlock();
    return r.effect(err, c->r);
  };
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.name);
    PictureOnItsWay picture;
    auto busy = std::make_unique<BusyGxThread>();
    for (uint32_t i = 0; i < IPC_COMMAND_WORDS; ++i) cmd[i] = 0xCCCC0000u + i;
    std::vector<uint32_t> regs = r.setup(cmd);
    regs.resize(6);
    memcpy(c->r, regs.data(), 6 * 4);
    const std::vector<uint32_t> request(cmd, cmd + IPC_COMMAND_WORDS);
    const std::string before = r.effect("", c->r);
    t->pending_svc = 0;
    EXPECT_EQ(issue(r, regs, true), before) << "acted on the bytes from before the picture";
    EXPECT_EQ(t->pending_svc, int(r.svc) + 1) << "not left to be issued again";
    EXPECT_EQ(std::vector<uint32_t>(c->r, c->r + 6), regs);
    EXPECT_EQ(std::vector<uint32_t>(cmd, cmd + IPC_COMMAND_WORDS), request);
    // The stop is over: the GX thread gets to the write-back, and the svc
    // is issued again as it came.
    t->pending_svc = 0;
    busy.reset();
    EXPECT_EQ(issue(r, regs, false), r.issued_again);
    // Its session, file or block goes, as a later save would hold it.
    if (r.svc == 0x32 || r.svc == 0x1F) {
      other.thread.cpu.r[0] = regs[0];
      svc_close_handle(&other.thread, 0);
    }
    if (client >= 0) close(client);
    client = -1;
  }
  t->finished.store(1);
  for (int i = 1; i < FS_SLOTS; ++i) fs_archive_table()[i] = FsArchive{};
  apt_reset_for_tests();
  soc_reset_for_tests();
  dsp_reset_for_tests();
  unsetenv("ZUM_SAVE_DIR");
}

// A landing the GX thread leaves undone ends at the idle bound: no stop cut
// it short, so the svc goes on with the bytes it finds and is done, not
// issued again every second. The GX thread here never runs of itself; the
// clock plays its looks, and the test its late write-back.
TEST_F(GxWriteBackGuest, AReadWhoseLandingEndsAtTheIdleBoundIsNotIssuedAgain) {
  if (gt_ran_without_the_gx_thread()) return;
  const uint32_t gsp = srv_open_session("gsp::Gpu");
  const struct {
    const char* name;
    uint32_t svc;
    std::vector<uint32_t> regs, request;
  } cases[] = {
      {"OutputDebugString", 0x3D, {kPic, 8}, {}},
      {"InvalidateDataCache", 0x32, {gsp}, {0x00090082, kPic, kPicSize, 0, 0xFFFF8001}},
  };
  GuestThread* t = kt_make_thread();
  t->cpu.tpidruro = kernel_tls_address(t->slot);
  uint32_t* cmd = ipc_command_buffer(t);
  ASSERT_NE(cmd, nullptr);
  GuestCpu* c = guest_cpu(t);
  gsp_lock();
  g_gsp.gx_started = true;
  gsp_unlock();
  for (const auto& r : cases) {
    SCOPED_TRACE(r.name);
    PictureOnItsWay picture;
    std::copy(r.request.begin(), r.request.end(), cmd);
    std::vector<uint32_t> regs = r.regs;
    regs.resize(6);
    memcpy(c->r, regs.data(), 6 * 4);
    t->pending_svc = 0;
    t->stop_requested.store(0);
    int64_t waited;
    std::string err;
    {
      FakeGxClock clock;
      clock.at = [](int64_t) { g_gsp.gx_pending.store(0); };
      kernel_set_current_thread(t);
      CaptureStderr();
      svc_enter(t, r.svc, 0x00100000);
      err = GetCapturedStderr();
      kernel_set_current_thread(nullptr);
      waited = clock.now.load();
    }
    kernel_lock();
    if (g_kernel.holder.load() == t) kernel_handover_locked();
    kernel_unlock();
    EXPECT_GE(waited, 1000000000) << "the wait did not reach its bound";
    EXPECT_EQ(undone_lines(err).size(), 1u) << err;
    EXPECT_EQ(t->pending_svc, 0) << "left to be issued again";
    if (r.svc == 0x3D) {
      EXPECT_EQ(game_lines(err), "game: \x02\x02\x02\x02\x02\x02\x02\x02\n");
    }
    gsp_lock();
    g_gsp.write_back_finished = g_gsp.write_back_request;
    gsp_unlock();
  }
  gsp_lock();
  g_gsp.gx_started = false;
  gsp_unlock();
  t->finished.store(1);
}

// A quick load refused after it stopped the guest threads: the GX thread
// stays at work, so the GPU never comes to rest, and the game runs on. A
// thread was reading for the game meanwhile; the stop cut its read short.
// What the game gets once it runs on is the picture, not the bytes from
// before it: its debug string, and the registers a SendSyncRequest wrote.
TEST_F(GxWriteBackGuest, AReadALoadRefusesMidwayGetsThePictureWhenTheGameRunsOn) {
  const std::string dir = qmtest::make_temp_dir("refused_load");
  LoadSettings((dir + "/user/qm/settings.ini").c_str());
  char status[160];
  state_quick_save();
  state_finish_save();
  state_wait_writer();
  while (state_take_status(status)) {
  }
  char path[1100];
  ASSERT_EQ(state_quick_path(path), 0);
  const std::string file = qmtest::read_file(path);
  ASSERT_GT(file.size(), STATE_HEADER_SIZE);
  const uint32_t gsp = srv_open_session("gsp::Gpu");
  const struct {
    const char* name;
    KScript read;
    std::function<std::string(const std::string& err)> got;
    const char* picture;  // what it gets of the picture
  } cases[] = {
      {"OutputDebugString", KScript().log(1).store(kAsking, 1).svc(0x3D, kPic, 8).log(3).end(),
       [](const std::string& err) { return game_lines(err); }, "game: nnnnnnnn\n"},
      {"WriteHWRegs",
       KScript()
           .log(1)
           .tls_store(0x80, 0x00010082)
           .tls_store(0x84, 0x2000)
           .tls_store(0x88, 8)
           .tls_store(0x8C, 8 << 14 | 2)
           .tls_store(0x90, kPic)
           .store(kAsking, 1)
           .svc(0x32, gsp)
           .log(3)
           .end(),
       [](const std::string&) { return words(gsp_shadow()[0x800], gsp_shadow()[0x801]); },
       "6e6e6e6e 6e6e6e6e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kt_clear_log();
    memset(gsp_shadow() + 0x800, 0, 8);
    PictureOnItsWay picture;
    auto busy = std::make_unique<BusyGxThread>();
    const uint32_t before = gt_write_back_requests();
    const uint32_t a = kt_spawn(30, c.read, 0x00210000, 0x00280000, 0x0F000000);
    ASSERT_TRUE(kt_wait_for([&] { return gt_write_back_requests() == before + 1; }));
    CaptureStderr();
    state_load_file(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    ASSERT_TRUE(state_take_status(status));
    EXPECT_STREQ(status, "Not loaded: the GPU is busy, try again");
    busy.reset();
    const bool finished = kt_wait_for([&] { return kt_thread_of(a)->finished.load() != 0; });
    const std::string err = GetCapturedStderr();
    ASSERT_TRUE(finished);
    EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(c.got(err), c.picture) << err;
  }
}

// The kernel's free of memory a picture is on its way to lands the picture
// before it takes the kernel mutex: the GX thread, finishing a command,
// signals the command's interrupt (which takes the kernel mutex) before it
// gets to the write-back, and the freeing thread gives the run token up
// while it waits (which takes it too). Under the mutex the free would hold
// what both need and never return; in a child, so that such a free fails
// the test rather than hanging the program.
TEST_F(GxWriteBackGuest, AFreeLandsPicturesOutsideTheKernelMutex) {
  const qmtest::ChildResult r =
      qmtest::run_own_test("GxWriteBackGuest.DISABLED_FreeBesideACommandsInterrupt", {});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(undone_lines(r.output), std::vector<std::string>{}) << r.output;
}

// A wait that does not come to pass ends the child at once: the threads it
// left behind may hold the kernel mutex for good.
void require(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "%s\n", what);
  fflush(stderr);
  _exit(3);
}

TEST_F(GxWriteBackGuest, DISABLED_FreeBesideACommandsInterrupt) {
  constexpr uint32_t kFreed = 0x14000000;
  game.start();
  // The GX thread is held inside a fill whose end raises PSC0.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
  recorder.in_before_fill = [&] {
    inside = 1;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  gt_start_gx_thread();
  game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
  gsp_lock();
  g_gsp.gx_pending.store(1);
  pthread_cond_signal(&g_gsp.wake);
  gsp_unlock();
  require(kt_wait_for([&] { return inside.load() == 1; }), "the GX thread never ran the fill");
  memset(guest_ptr(kFreed), 0xAB, 0x1000);
  const uint32_t before = gt_write_back_requests();
  const KScript free_page =
      KScript().log(1).svc(0x01, 1, kFreed, 0, 0x1000).log(3).end();  // ControlMemory free
  const uint32_t a = kt_spawn(30, free_page, 0x00210000, 0x00280000, 0x0F000000);
  require(kt_wait_for([&] { return gt_write_back_requests() == before + 1; }),
          "the free never asked for the write-back");
  {
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  require(kt_wait_for([&] { return kt_thread_of(a)->finished.load() != 0; }, 20000),
          "the free never returned");
  std::vector<int> irqs;
  require(kt_wait_for([&] {
            for (int id : game.take_interrupts(0)) irqs.push_back(id);
            return std::count(irqs.begin(), irqs.end(), int(GSP_IRQ_PSC0)) == 1;
          }),
          "the fill's interrupt never came");
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(guest_bytes(kFreed, 0x1000), std::vector<uint8_t>(0x1000, 0));
  std::lock_guard<std::mutex> hold(recorder.lock);
  EXPECT_NE(std::find(recorder.calls.begin(), recorder.calls.end(), "write_back 14000000-14001000"),
            recorder.calls.end());
}

}  // namespace
