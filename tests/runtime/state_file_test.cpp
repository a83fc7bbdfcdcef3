// Quick save states whole: the file and its path, the background writer, the
// status texts, and loads of damaged or foreign files into a running game.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "gpu/gpu.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/child.h"
#include "tests/support/state_busy.h"
#include "tests/support/state_view.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace stdfs = std::filesystem;

namespace {

bool wait_long(const std::function<bool()>& cond) { return kt_wait_for(cond, 20000); }

constexpr uint32_t kRegion = 0x00200000;  // the test's heap: scripts and data
constexpr uint32_t kCode = 0x00240000;    // the game code's text, never saved
constexpr uint32_t kData = 0x00260000;
constexpr uint32_t kDataSize = 0x10000;

std::string take_status() {
  char text[160];
  return state_take_status(text) ? std::string(text) : std::string();
}

void fill(uint32_t seed) {
  for (uint32_t i = 0; i < kDataSize; i += 4) kt_write(kData + i, seed * 2654435761u + i);
}
bool filled_with(uint32_t seed) {
  for (uint32_t i = 0; i < kDataSize; i += 4) {
    if (kt_read(kData + i) != seed * 2654435761u + i) return false;
  }
  return true;
}

std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A file with a stored body; the header's length is left as given.
std::vector<uint8_t> stored_file(const std::vector<uint8_t>& file, const std::vector<uint8_t>& body,
                                 uint64_t length) {
  std::vector<uint8_t> out(32 + body.size());
  std::copy(file.begin(), file.begin() + 32, out.begin());
  std::copy(body.begin(), body.end(), out.begin() + 32);
  uint32_t flags = 0;
  memcpy(&out[12], &flags, 4);
  memcpy(&out[16], &length, 8);
  return out;
}

// Writes a file whose first bytes are `head` and whose length is `size`: the
// rest is a hole, so a file of gigabytes costs nothing to make.
void write_sparse(const std::string& path, const std::vector<uint8_t>& head, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  close(fd);
}

// Runs work on a thread of its own; when it has not finished after a
// generous wait, `release` is run (it must make the work return) and the
// result is false.
bool finishes(const std::function<void()>& work,
              const std::function<void(std::atomic<bool>&)>& release) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done.store(true);
  });
  bool in_time = qmtest::wait_for([&] { return done.load(); }, 20000);
  if (!in_time) release(done);
  t.join();
  return in_time;
}

// Shut gates hold a quick save's own threads at a step ("prepare", "write")
// until they are opened, never past a generous bound.
std::atomic<bool> g_prepare_shut{false}, g_write_shut{false};
void gate(const char* step) {
  std::atomic<bool>& shut = strcmp(step, "prepare") == 0 ? g_prepare_shut : g_write_shut;
  qmtest::wait_for([&] { return !shut.load(); }, 20000);
}
void open_gates() {
  g_prepare_shut = false;
  g_write_shut = false;
}

// The status texts among a save's and a load's lines on stderr, in order.
std::vector<std::string> statuses_in(const std::string& err) {
  static const std::set<std::string> texts = {"Saving...", "Saved", "Loaded",
                                              "The state could not be written"};
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = err.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = err.substr(at, end - at);
    if (line.rfind("state: ", 0) == 0 && texts.count(line.substr(7))) out.push_back(line.substr(7));
  }
  return out;
}

using qmtest::state_body;
using Frame = qmtest::StateFrame;
std::vector<Frame> frames_of(const std::vector<uint8_t>& body) {
  return qmtest::state_frames(body);
}

class StateFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
    kernel_init();
    kernel_add_region(kRegion, 0x100000, 3, 5);
    native_code_start = kCode;
    native_code_end = kCode + 0x10000;
    native_code_hash = 0x1234567890ABCDEFull;
    dir_ = new std::string(qmtest::make_temp_dir("state"));
    setenv("ZUM_SAVE_DIR", (*dir_ + "/save").c_str(), 1);
    LoadSettings((*dir_ + "/user/qm/settings.ini").c_str());
  }
  void SetUp() override {
    take_status();
    kt_write(kFlag, 0);
  }
  void TearDown() override {
    // A save a failed test left pending is finished before the next test.
    open_gates();
    state_wait_writer();
    state_worker_hook = nullptr;
    kernel_lock();
    for (GuestThread* t : made_) {
      t->dispatch_depth = 0;
      t->finished.store(1);
      // A main thread that returned keeps the token for good.
      if (g_kernel.holder.load() == t) g_kernel.holder.store(nullptr);
    }
    kernel_unlock();
  }
  static std::string path() { return *dir_ + "/user/states/native-quick.state"; }
  // A quick save, collected at once and written.
  std::vector<uint8_t> save() {
    state_quick_save();
    state_finish_save();
    EXPECT_EQ(take_status(), "Saving...");
    state_wait_writer();
    EXPECT_EQ(take_status(), "Saved");
    return bytes_of(qmtest::read_file(path()));
  }
  uint32_t spawn(const KScript& s) {
    uint32_t n = next_++;
    return kt_spawn(40, s, 0x00210000 + n * 0x800, 0x00230000 + n * 0x100,
                    0x0F000000 - n * 0x10000);
  }
  GuestThread* fabricate() { return made_.emplace_back(kt_make_thread()); }
  static constexpr uint32_t kFlag = 0x00270000;
  static inline std::string* dir_ = nullptr;
  static inline uint32_t next_ = 0;
  std::vector<GuestThread*> made_;
};

TEST_F(StateFile, PathFollowsTheSettingsFolder) {
  std::string work = qmtest::make_temp_dir("state_path") + "/a/b";
  stdfs::create_directories(work);
  std::string was = stdfs::current_path();
  ASSERT_EQ(chdir(work.c_str()), 0);
  struct Case {
    const char* settings;
    const char* file;
  } cases[] = {
      {"user/qm/settings.ini", "user/qm/../states/native-quick.state"},
      {"settings.ini", "../states/native-quick.state"},
      {"", "../states/native-quick.state"},
      {"x\\y/z\\settings.ini", "x\\y/z\\../states/native-quick.state"},
  };
  for (const Case& c : cases) {
    char out[1100];
    ASSERT_EQ(state_path_for(c.settings, out), 0) << c.settings;
    EXPECT_STREQ(out, c.file);
  }
  EXPECT_TRUE(stdfs::is_directory(work + "/user/states"));
  EXPECT_TRUE(stdfs::is_directory(work + "/../states"));
  char out[1100];
  EXPECT_EQ(state_path_for((std::string(1090, 'd') + "/s.ini").c_str(), out), -1);
  ASSERT_EQ(chdir(was.c_str()), 0);
}

TEST_F(StateFile, SaveAndLoadRestoreMemoryAndLeaveTheCode) {
  fill(1);
  kt_write(kCode, 0xC0DE);
  std::vector<uint8_t> file = save();
  ASSERT_GT(file.size(), 32u);
  EXPECT_EQ(memcmp(file.data(), "QXWNATST", 8), 0);
  uint32_t version, flags;
  uint64_t hash;
  memcpy(&version, &file[8], 4);
  memcpy(&flags, &file[12], 4);
  memcpy(&hash, &file[24], 8);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(flags, 1u);
  EXPECT_EQ(hash, native_code_hash);
  std::vector<std::string> tags;
  for (const Frame& f : frames_of(state_body(file))) tags.push_back(f.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"MEM ", "KERN", "SERV", "GSP ", "PICA", "DSP ", "FS  ",
                                            "OBJS"}));

  fill(2);
  kt_write(kCode, 0xBEEF);
  kt_write(0x1F000000, 0x1234);  // VRAM that was zero
  state_quick_load();
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_TRUE(filled_with(1));
  EXPECT_EQ(kt_read(kCode), 0xBEEFu) << "the code's text is neither saved nor zeroed";
  EXPECT_EQ(kt_read(0x1F000000), 0u);
}

TEST_F(StateFile, DamagedOrForeignFilesLeaveTheRunningGameUntouched) {
  GuestThread* me = fabricate();
  uint32_t e = kt_svc(me, 0x17, {0, 0}).r[1];
  me->finished.store(1);
  uint32_t waiter = spawn(KScript().svc(0x24, e, 0, 0xFFFFFFFF, 0x7FFFFFFF).log(1).end());
  GuestThread* w = kt_thread_of(waiter);
  ASSERT_TRUE(wait_long([&] { return w->in_svc.load() && g_kernel.sleeping[w->slot].load(); }));
  fill(3);
  std::vector<uint8_t> good = save();
  fill(4);  // the running game moves on: any load that went through would show
  std::vector<KernelObject*> handles(KERNEL_HANDLE_SLOTS);
  for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i) handles[i] = g_kernel.handles[i].load();

  const std::set<std::string> refusals = {
      "The quick save could not be read", "The quick save is damaged",
      "Not loaded: the quick save is from other game files or mods"};
  int tried = 0;
  auto refused = [&](const std::vector<uint8_t>& file, const std::string& what) {
    state_load_file(file.data(), file.size());
    std::string s = take_status();
    EXPECT_TRUE(refusals.count(s)) << what << ": " << s;
    tried++;
  };
  CaptureStderr();
  // Every prefix over the header, then prefixes across the whole file.
  for (size_t cut = 0; cut <= 40; ++cut)
    refused(std::vector<uint8_t>(good.begin(), good.begin() + long(cut)), "cut");
  for (size_t cut = 41; cut < good.size(); cut += good.size() / 61 + 1) {
    refused(std::vector<uint8_t>(good.begin(), good.begin() + long(cut)),
            "cut at " + std::to_string(cut));
  }
  refused(std::vector<uint8_t>(good.begin(), good.end() - 1), "last byte cut");
  // Any byte of the header, and random bytes of the body.
  for (size_t at = 0; at < 32; ++at) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x41;
    refused(bad, "header byte " + std::to_string(at));
  }
  // A changed byte of the compressed body often changes nothing: a match
  // that copies zeros from another distance in a run of zeros gives the same
  // bytes. Only changes that reach the body count.
  std::vector<uint8_t> body = state_body(good);
  std::mt19937 rng(23);
  for (int damaged = 0; damaged < 48;) {
    std::vector<uint8_t> bad = good;
    size_t at = 32 + rng() % (good.size() - 32);
    bad[at] ^= uint8_t(1 + rng() % 255);
    std::vector<uint8_t> out(body.size());
    uLongf size = uLongf(out.size());
    if (uncompress(out.data(), &size, &bad[32], uLong(bad.size() - 32)) == Z_OK && out == body)
      continue;
    refused(bad, "body byte " + std::to_string(at));
    damaged++;
  }
  // A stored body cut at every frame boundary and just around it.
  for (const Frame& f : frames_of(body)) {
    for (size_t cut : {f.at, f.at + 4, f.at + 11, f.at + 12, f.at + 12 + f.length - 1}) {
      std::vector<uint8_t> part(body.begin(), body.begin() + long(cut));
      refused(stored_file(good, part, part.size()), f.tag + " cut at " + std::to_string(cut));
    }
  }
  uint64_t hash = native_code_hash;
  native_code_hash ^= 1;
  refused(good, "other code");
  native_code_hash = hash;
  GetCapturedStderr();

  EXPECT_GT(tried, 200);
  EXPECT_TRUE(filled_with(4));
  for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i)
    ASSERT_EQ(handles[i], g_kernel.handles[i].load()) << i;
  EXPECT_TRUE(w->in_svc.load() && g_kernel.sleeping[w->slot].load());
  EXPECT_EQ(w->pending_svc, 0);
  EXPECT_TRUE(kt_log().empty());
}

TEST_F(StateFile, StoredBodiesLoadWhateverTheirLengthAndSectionOrder) {
  fill(5);
  std::vector<uint8_t> file = save();
  std::vector<uint8_t> body = state_body(file);
  std::vector<Frame> frames = frames_of(body);
  std::vector<uint8_t> reversed;
  for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
    reversed.insert(reversed.end(), body.begin() + long(f->at),
                    body.begin() + long(f->at + 12 + f->length));
  }
  fill(6);
  std::vector<uint8_t> stored = stored_file(file, reversed, 7);
  state_load_file(stored.data(), stored.size());
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_TRUE(filled_with(5));

  // A memory section cut short is refused before anything changes.
  fill(7);
  const Frame& mem = frames[0];
  ASSERT_EQ(mem.tag, "MEM ");
  std::vector<uint8_t> cut = body;
  uint64_t shorter = mem.length - 4096;
  memcpy(&cut[mem.at + 4], &shorter, 8);
  cut.erase(cut.begin() + long(mem.at + 12 + shorter),
            cut.begin() + long(mem.at + 12 + mem.length));
  stored = stored_file(file, cut, cut.size());
  state_load_file(stored.data(), stored.size());
  EXPECT_EQ(take_status(), "The quick save is damaged");
  EXPECT_TRUE(filled_with(7));
}

// The sections load in order, each first only checked: a section found
// damaged late in the order leaves what the earlier ones would have set.
TEST_F(StateFile, ALateDamagedSectionLeavesTheEarlierOnes) {
  constexpr int kReg = 0x100;
  PicaRegisterFile[kReg] = 0x11111111;
  fill(8);
  std::vector<uint8_t> file = save();
  std::vector<uint8_t> body = state_body(file);
  PicaRegisterFile[kReg] = 0x22222222;
  fill(9);

  std::vector<uint8_t> cut = body;
  const std::vector<Frame> frames = frames_of(body);
  // FS loads last but for OBJS, which loads first.
  const Frame& fs = frames[frames.size() - 2];
  ASSERT_EQ(fs.tag, "FS  ");
  uint64_t none = 0;
  memcpy(&cut[fs.at + 4], &none, 8);
  cut.erase(cut.begin() + long(fs.at + 12), cut.begin() + long(fs.at + 12 + fs.length));
  std::vector<uint8_t> stored = stored_file(file, cut, cut.size());
  state_load_file(stored.data(), stored.size());
  EXPECT_EQ(take_status(), "The quick save is damaged");
  EXPECT_EQ(PicaRegisterFile[kReg], 0x22222222u);
  EXPECT_TRUE(filled_with(9));

  state_load_file(file.data(), file.size());
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_EQ(PicaRegisterFile[kReg], 0x11111111u);
  EXPECT_TRUE(filled_with(8));
}

TEST_F(StateFile, MissingFileAndFailedWrites) {
  stdfs::remove(path());
  state_quick_load();
  EXPECT_EQ(take_status(), "No quick save yet");

  fill(8);
  std::vector<uint8_t> first = save();
  // A second save waits for the first one's file.
  CaptureStderr();
  state_quick_save();
  state_finish_save();
  state_quick_save();
  state_wait_writer();
  std::string err = GetCapturedStderr();
  size_t a = err.find("state: Saving...\n"), b = err.find("state: Saved\n", a);
  ASSERT_NE(b, std::string::npos) << err;
  EXPECT_NE(err.find("state: Saving...\n", b), std::string::npos) << err;
  take_status();

  // The temporary name is taken by a folder: the write fails and the old
  // state stays whole.
  std::vector<uint8_t> kept = bytes_of(qmtest::read_file(path()));
  stdfs::create_directories(path() + ".tmp/x");
  fill(9);
  state_quick_save();
  state_finish_save();
  // On a busy machine the writer can fail before "Saving..." is read.
  std::string shown = take_status();
  state_wait_writer();
  if (shown == "Saving...") shown = take_status();
  EXPECT_EQ(shown, "The state could not be written");
  EXPECT_EQ(bytes_of(qmtest::read_file(path())), kept);
  stdfs::remove_all(path() + ".tmp");
  fill(10);
  state_quick_load();
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_TRUE(filled_with(8));
}

// A request returns at once; the pages are brought in on another thread
// while the frame loop ticks on, and the first tick after that holds the game
// for the copy: the state is the game's at that tick.
TEST_F(StateFile, ASaveIsPreparedWhileTheFrameLoopTicksAndCollectedAtALaterTick) {
  static std::atomic<int> holds{0};
  static pthread_t held_on;
  holds = 0;
  state_held_hook = [](const uint8_t*, size_t) {
    held_on = pthread_self();
    holds++;
  };
  state_worker_hook = gate;
  g_prepare_shut = true;
  g_write_shut = true;
  fill(40);
  EXPECT_TRUE(finishes([] { state_quick_save(); }, [](std::atomic<bool>&) { open_gates(); }))
      << "the request waited for its preparation";
  EXPECT_TRUE(state_save_pending());
  for (int i = 0; i < 3; ++i) state_tick();
  EXPECT_EQ(holds.load(), 0) << "held before the pages were in";
  EXPECT_TRUE(state_save_pending());
  EXPECT_EQ(take_status(), "");
  fill(41);
  g_prepare_shut = false;
  EXPECT_TRUE(wait_long([] {
    state_tick();
    return !state_save_pending();
  }));
  EXPECT_EQ(holds.load(), 1);
  EXPECT_TRUE(pthread_equal(held_on, pthread_self())) << "held on another thread than the tick's";
  EXPECT_EQ(take_status(), "Saving...");
  g_write_shut = false;
  state_wait_writer();
  state_held_hook = nullptr;
  EXPECT_EQ(take_status(), "Saved");
  fill(42);
  state_quick_load();
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_TRUE(filled_with(41)) << "the state of the tick that collected it, not of the request";
}

// Whatever comes while a save is pending, the save's file is written whole
// with the game's state from after the request, and a load reads that file.
// The game runs throughout.
TEST_F(StateFile, WhatComesWhileASaveIsPendingLosesNothing) {
  GuestThread* spinner = kt_thread_of(spawn(KScript().spin_until(kFlag, 1).end()));
  state_worker_hook = gate;
  const auto tick_until_collected = [] {
    EXPECT_TRUE(wait_long([] {
      state_tick();
      return !state_save_pending();
    }));
  };
  const struct {
    const char* what;
    bool while_writing;  // the request comes while an earlier save's file is being written
    std::function<void()> then;
    std::vector<std::string> statuses;
  } cases[] = {
      {"a second request",
       false,
       [&] {
         state_quick_save();
         open_gates();
         tick_until_collected();
       },
       {"Saving...", "Saved"}},
      {"a load",
       false,
       [] {
         open_gates();
         state_quick_load();
       },
       {"Saving...", "Saved", "Loaded"}},
      // The frame loop's end waits for the file as the process stops.
      {"the stop", false, open_gates, {"Saving...", "Saved"}},
      {"ticks while the earlier file is written",
       true,
       [&] {
         for (int i = 0; i < 3; ++i) state_tick();
         EXPECT_TRUE(state_save_pending()) << "collected before the earlier file was written";
         open_gates();
         tick_until_collected();
       },
       {"Saved", "Saving...", "Saved"}},
  };
  uint32_t seed = 60;
  for (const auto& c : cases) {
    fill(seed);
    save();  // the file a lost save would leave
    if (c.while_writing) {
      g_write_shut = true;
      state_quick_save();
      state_finish_save();
      take_status();
    } else {
      g_prepare_shut = true;
    }
    CaptureStderr();
    EXPECT_TRUE(finishes([] { state_quick_save(); }, [](std::atomic<bool>&) { open_gates(); }))
        << c.what << ": the request waited";
    EXPECT_TRUE(state_save_pending()) << c.what;
    fill(seed + 1);
    c.then();
    state_wait_writer();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(statuses_in(err), c.statuses) << c.what << "\n" << err;
    EXPECT_FALSE(state_save_pending()) << c.what;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(path() + ".tmp"))) << c.what;
    take_status();
    fill(seed + 2);
    state_quick_load();
    EXPECT_EQ(take_status(), "Loaded") << c.what;
    EXPECT_TRUE(filled_with(seed + 1)) << c.what;
    seed += 3;
  }
  kt_write(kFlag, 1);
  EXPECT_TRUE(wait_long([&] { return spinner->finished.load() != 0; }));
}

// The game's main returns between a save's request and the tick that would
// collect it, and the process stops: the save is written all the same, with
// the game as it ended, though the returned main thread keeps the token.
TEST_F(StateFile, ASaveAskedForAsTheGameEndsIsWrittenAtTheStop) {
  fill(80);
  save();  // the file a lost save would leave
  kernel_lock();
  int slot = 0;
  while (slot < KERNEL_MAX_THREADS && g_kernel.threads[slot]) ++slot;
  kernel_unlock();
  KScript().spin_until(kFlag, 1).end(0x600D).put(KS_MAIN_SCRIPT, 0x00208000);
  KernelMainRecord* main_rec = kernel_start_main_thread(KS_MAIN_ENTRY);
  ASSERT_TRUE(wait_long([&] {
    kernel_lock();
    GuestThread* t = g_kernel.threads[slot];
    kernel_unlock();
    return t != nullptr;
  }));
  GuestThread* main_thread = made_.emplace_back(g_kernel.threads[slot]);

  state_worker_hook = gate;
  g_prepare_shut = true;  // else a quick preparation is collected within the request
  state_quick_save();
  EXPECT_TRUE(state_save_pending());
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return main_rec->returned.load() != 0; }));
  EXPECT_EQ(g_kernel.holder.load(), main_thread);

  CaptureStderr();
  open_gates();
  state_wait_writer();  // as the process stops
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(statuses_in(err), (std::vector<std::string>{"Saving...", "Saved"})) << err;
  EXPECT_EQ(g_kernel.quiesce, 0);
  EXPECT_FALSE(state_save_pending());
  const std::vector<uint8_t> body = state_body(bytes_of(qmtest::read_file(path())));
  const Frame* kern = nullptr;
  const std::vector<Frame> frames = frames_of(body);
  for (const Frame& f : frames) {
    if (f.tag == "KERN") kern = &f;
  }
  ASSERT_NE(kern, nullptr);
  const qmtest::KernView v = qmtest::kern_view(&body[kern->at + 12]);
  const qmtest::KernThread* saved = qmtest::kern_thread(v, slot);
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(saved->r[15], GUEST_RETURN) << "the main thread as it returned";
  EXPECT_EQ(saved->r[0], 0x600Du);
}

// A game that cannot be caught at a clean point is neither saved nor loaded,
// and goes on as it was.
TEST_F(StateFile, BusyGameIsNeitherSavedNorLoaded) {
  fill(11);
  save();
  fill(12);
  GuestThread* deep = fabricate();
  deep->dispatch_depth = 2;  // inside a nested guest call: no clean point
  CaptureStderr();
  state_quick_save();
  state_finish_save();
  EXPECT_EQ(take_status(), "Not saved: the game is busy, try again");
  const std::string save_err = GetCapturedStderr();
  CaptureStderr();
  state_quick_load();
  EXPECT_EQ(take_status(), "Not loaded: the game is busy, try again");
  const std::string load_err = GetCapturedStderr();
  EXPECT_EQ(g_kernel.quiesce, 0);
  // The lines on which the end-to-end tests run their game again.
  EXPECT_EQ(qmtest::state_busy_refusal(save_err), "state: Not saved: the game is busy, try again")
      << save_err;
  EXPECT_EQ(qmtest::state_busy_refusal(load_err), "state: Not loaded: the game is busy, try again")
      << load_err;

  // A live thread that never parks: the load stops, refuses and resumes.
  deep->dispatch_depth = 0;
  CaptureStderr();
  state_quick_load();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(take_status(), "Not loaded: the game is busy, try again");
  EXPECT_NE(err.find("threads stopped"), std::string::npos) << err;
  EXPECT_EQ(deep->stop_requested.load(), 0);
  EXPECT_EQ(g_kernel.quiesce, 0);
  EXPECT_TRUE(filled_with(12));
}

// A state file is outside input: one that claims a body larger than any
// state of this game can hold is refused from its header and its size,
// before its body is read, inflated or given a buffer.
TEST_F(StateFile, AStateLargerThanTheGameCanHoldIsRefusedUnread) {
  fill(20);
  const std::vector<uint8_t> good = save();
  const std::vector<uint8_t> body = state_body(good);
  fill(21);
  auto claiming = [&](uint64_t length) {
    std::vector<uint8_t> f = good;
    memcpy(&f[16], &length, 8);
    return f;
  };
  // A stored body that a last frame of no section's tag makes `size` long.
  auto padded_to = [&](uint64_t size) {
    std::vector<uint8_t> f = stored_file(good, body, 7);
    uint64_t pad = size - f.size() - 12;
    f.insert(f.end(), {'P', 'A', 'D', ' '});
    f.insert(f.end(), reinterpret_cast<uint8_t*>(&pad), reinterpret_cast<uint8_t*>(&pad) + 8);
    return f;
  };
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* what;
    std::vector<uint8_t> head;  // the file's first bytes; the rest is a hole
    uint64_t size;
  } cases[] = {
      {"a compressed body claiming 1 GiB", claiming(kGiB), good.size()},
      {"a compressed body claiming 4 GiB", claiming(0xFFFFFFFF), good.size()},
      {"a stored body of 1 GiB", padded_to(32 + kGiB), 32 + kGiB},
      {"a compressed body followed by 1.5 GiB", good, good.size() + kGiB + kGiB / 2},
  };
  for (const Case& c : cases) {
    write_sparse(path(), c.head, c.size);
    state_quick_load();
    EXPECT_EQ(take_status(), "The quick save is damaged") << c.what;
    StateLoadCost cost = state_last_load_cost();
    EXPECT_LE(cost.read, 32u) << c.what;
    EXPECT_EQ(cost.inflated, 0u) << c.what;
    EXPECT_EQ(cost.taken, 0u) << c.what;
  }
  stdfs::remove(path());
  // A file handed over in memory gets the same checks.
  std::vector<uint8_t> claim = claiming(kGiB);
  state_load_file(claim.data(), claim.size());
  EXPECT_EQ(take_status(), "The quick save is damaged");
  EXPECT_EQ(state_last_load_cost().inflated, 0u);
  EXPECT_EQ(state_last_load_cost().taken, 0u);
  EXPECT_TRUE(filled_with(21));

  // The bound itself: a claim of the largest body is inflated (and found
  // short), one byte more is not.
  const uint64_t limit = state_body_limit();
  claim = claiming(limit);
  EXPECT_STREQ(state_check_file(claim.data(), claim.size()), "The quick save could not be read");
  EXPECT_EQ(state_last_load_cost().inflated, body.size());
  claim = claiming(limit + 1);
  EXPECT_STREQ(state_check_file(claim.data(), claim.size()), "The quick save is damaged");
  EXPECT_EQ(state_last_load_cost().inflated, 0u);
  // It follows what the game has mapped: memory beyond the areas the game
  // maps in counts, memory inside them is counted once.
  kernel_add_region(0x30000000, 0x10000, 3, 5);
  EXPECT_EQ(state_body_limit(), limit + 0x10000);
  kernel_add_region(0x08000000, 0x10000, 3, 5);
  EXPECT_EQ(state_body_limit(), limit + 0x10000);
}

// Frames of tags no section has are stepped over once, however many there
// are and wherever the sections lie.
TEST_F(StateFile, SectionsAreFoundInOneWalkOverTheBody) {
  fill(22);
  const std::vector<uint8_t> good = save();
  constexpr size_t kStrays = 100000;
  std::vector<uint8_t> body(kStrays * 12, 0);
  for (size_t i = 0; i < kStrays; ++i) memcpy(&body[i * 12], "XTRA", 4);
  const std::vector<uint8_t> sections = state_body(good);
  body.insert(body.end(), sections.begin(), sections.end());
  const std::vector<uint8_t> stored = stored_file(good, body, body.size());
  fill(23);
  state_load_file(stored.data(), stored.size());
  EXPECT_EQ(take_status(), "Loaded");
  EXPECT_TRUE(filled_with(22));
  EXPECT_LE(state_last_load_cost().frames, kStrays + 8);
}

// The ranges a state holds never hold a guest byte twice (a region the game
// mapped again over itself, a region across the code), so that a state is
// never larger than the guest memory it covers.
TEST_F(StateFile, SavedRangesHoldEachGuestByteOnce) {
  struct Case {
    const char* what;
    std::vector<StateRange> added;
    std::vector<StateRange> held;
  } cases[] = {
      {"the same range twice", {{0x300000, 0x2000}, {0x300000, 0x2000}}, {{0x300000, 0x2000}}},
      {"a range that runs on past an earlier one",
       {{0x300000, 0x2000}, {0x301000, 0x2000}},
       {{0x300000, 0x2000}, {0x302000, 0x1000}}},
      {"a range around an earlier one",
       {{0x301000, 0x1000}, {0x300000, 0x4000}},
       {{0x301000, 0x1000}, {0x300000, 0x1000}, {0x302000, 0x2000}}},
      {"a range inside an earlier one",
       {{0x300000, 0x4000}, {0x301000, 0x1000}},
       {{0x300000, 0x4000}}},
      {"a range across the code",
       {{kCode - 0x1000, 0x12000}},
       {{kCode - 0x1000, 0x1000}, {kCode + 0x10000, 0x1000}}},
      {"ranges that only touch",
       {{0x300000, 0x1000}, {0x301000, 0x1000}},
       {{0x300000, 0x1000}, {0x301000, 0x1000}}},
      {"the top of the guest space twice",
       {{0xFFFFF000, 0x1000}, {0xFFFFE000, 0x2000}},
       {{0xFFFFF000, 0x1000}, {0xFFFFE000, 0x1000}}},
  };
  for (const Case& c : cases) {
    std::vector<StateRange> out(STATE_MAX_RANGES);
    int count = 0;
    for (const StateRange& r : c.added)
      state_add_memory_range(out.data(), &count, r.address, r.length);
    std::vector<std::pair<uint32_t, uint32_t>> got, want;
    for (int i = 0; i < count; ++i) got.emplace_back(out[i].address, out[i].length);
    for (const StateRange& r : c.held) want.emplace_back(r.address, r.length);
    EXPECT_EQ(got, want) << c.what;
  }
}

// Something other than a regular file at the state's name or its temporary
// name is never opened: a FIFO there would block the open for good.
TEST_F(StateFile, OnlyRegularFilesAreOpenedAtTheStatePaths) {
  fill(24);
  save();
  fill(25);
  // A writer lets a load blocked in its open go on.
  auto open_writer = [&](std::atomic<bool>& done) {
    while (!done.load()) {
      int fd = open(path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  struct Odd {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Odd odd[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"a folder", [](const std::string& p) { stdfs::create_directory(p); }},
      {"a link to a device", [](const std::string& p) { stdfs::create_symlink("/dev/zero", p); }},
  };
  for (const Odd& o : odd) {
    stdfs::remove_all(path());
    o.make(path());
    EXPECT_TRUE(finishes([] { state_quick_load(); }, open_writer)) << o.what;
    EXPECT_EQ(take_status(), "The quick save could not be read") << o.what;
  }
  EXPECT_TRUE(filled_with(25));

  // A save makes its temporary file afresh: what lay at that name is
  // replaced, never written through. A reader lets a save blocked in its
  // open go on, and takes what it writes.
  const std::string tmp = path() + ".tmp";
  auto open_reader = [&](std::atomic<bool>& done) {
    int fd = -1;
    char sink[65536];
    while (!done.load()) {
      if (fd < 0) fd = open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || read(fd, sink, sizeof sink) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) close(fd);
  };
  const std::string outside = *dir_ + "/outside.txt";
  qmtest::write_file(outside, "keep");
  const struct {
    const char* what;
    std::string at;
    std::function<void(const std::string&)> make;
  } saves[] = {
      {"a FIFO at the temporary name", tmp, odd[0].make},
      {"a link at the temporary name", tmp,
       [&](const std::string& p) { stdfs::create_symlink(outside, p); }},
      {"a file left at the temporary name", tmp,
       [](const std::string& p) { qmtest::write_file(p, "half a state"); }},
      {"a FIFO at the state's name", path(), odd[0].make},
  };
  uint32_t seed = 26;
  for (const auto& s : saves) {
    stdfs::remove_all(s.at);
    s.make(s.at);
    fill(seed);
    EXPECT_TRUE(finishes(
        [] {
          state_quick_save();
          state_wait_writer();
        },
        open_reader))
        << s.what;
    EXPECT_EQ(take_status(), "Saved") << s.what;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(tmp))) << s.what;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path()))) << s.what;
    EXPECT_TRUE(qmtest::read_file(outside) == "keep") << s.what;
    fill(seed + 100);
    state_quick_load();
    EXPECT_EQ(take_status(), "Loaded") << s.what;
    EXPECT_TRUE(filled_with(seed)) << s.what;
    seed++;
  }
}

// Pages of [data, data + size) not mapped in, out of how many.
struct PagesIn {
  size_t pages = 0, absent = 0;
};
PagesIn pages_in(const uint8_t* data, size_t size) {
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t from = uintptr_t(data) & ~(page - 1);
  PagesIn r;
  r.pages = (uintptr_t(data) + size - from + page - 1) / page;
  std::vector<unsigned char> in(r.pages);
  if (mincore(reinterpret_cast<void*>(from), r.pages * page, in.data()) != 0) {
    r.absent = r.pages;
    return r;
  }
  for (unsigned char c : in) r.absent += !(c & 1);
  return r;
}

// Run alone in a process of its own: its save is the process's first, whose
// buffer is new, and some guest memory it copies was never touched (VRAM).
// Every page the copy touches is in place before the game is held, so that
// the hold lasts only for the copy.
TEST_F(StateFile, DISABLED_FirstSaveFindsItsPagesInPlace) {
  static PagesIn buffer, guest;
  state_held_hook = [](const uint8_t* data, size_t size) {
    buffer = pages_in(data, size);
    std::vector<StateRange> ranges(STATE_MAX_RANGES);
    int n = state_collect_memory_ranges(ranges.data());
    for (int i = 0; i < n; ++i) {
      PagesIn r = pages_in(guest_ptr(ranges[i].address), ranges[i].length);
      guest.pages += r.pages;
      guest.absent += r.absent;
    }
  };
  fill(30);
  save();
  state_held_hook = nullptr;
  EXPECT_GT(buffer.pages, 0u);
  EXPECT_EQ(buffer.absent, 0u) << "of the buffer's " << buffer.pages << " pages";
  EXPECT_GT(guest.pages, 0u);
  EXPECT_EQ(guest.absent, 0u) << "of the guest's " << guest.pages << " pages";
}

TEST_F(StateFile, TheFirstSaveOfAProcessFindsItsPagesInPlace) {
  qmtest::ChildResult r =
      qmtest::run_own_test("StateFile.DISABLED_FirstSaveFindsItsPagesInPlace", {});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
