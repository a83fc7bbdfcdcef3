// Quick save states whole: the file and its path, the background writer, the
// status texts, and loads of damaged or foreign files into a running game.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <set>

#include "gpu/gpu.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/child.h"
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
    for (GuestThread* t : made_) {
      t->dispatch_depth = 0;
      t->finished.store(1);
    }
  }
  static std::string path() { return *dir_ + "/user/states/native-quick.state"; }
  // A quick save, written.
  std::vector<uint8_t> save() {
    state_quick_save();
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

// A game that cannot be caught at a clean point is neither saved nor loaded,
// and goes on as it was.
TEST_F(StateFile, BusyGameIsNeitherSavedNorLoaded) {
  fill(11);
  save();
  fill(12);
  GuestThread* deep = fabricate();
  deep->dispatch_depth = 2;  // inside a nested guest call: no clean point
  state_quick_save();
  EXPECT_EQ(take_status(), "Not saved: the game is busy, try again");
  state_quick_load();
  EXPECT_EQ(take_status(), "Not loaded: the game is busy, try again");
  EXPECT_EQ(g_kernel.quiesce, 0);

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

}  // namespace
