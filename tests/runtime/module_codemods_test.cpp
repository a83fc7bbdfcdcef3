// Game mods that change recompiled code: the changed functions leave the
// native code and run on the interpreter, hooks included.
#include <cstring>
#include <vector>

#include "tests/modules/scenes.h"
#include "tests/runtime/run_loop_fakes.h"

namespace {

using namespace scenes;

class CodeMods : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    unsetenv("ZUM_CODE_MOD_TRACE");
    before.assign(kSize, 0);
    after = before;
  }
  // Changes the word at a guest address in the "after" copy.
  void change(uint32_t a) { after[a - kBase] ^= 0xFF; }
  std::string apply() {
    testing::internal::CaptureStderr();
    native_apply_code_mods(kBase, before.data(), uint32_t(before.size()), after.data(),
                           uint32_t(after.size()));
    return testing::internal::GetCapturedStderr();
  }

  std::vector<uint8_t> before, after;
};

TEST_F(CodeMods, ChangedFunctionsLeaveBothLookups) {
  load("qmmod_scenes");
  change(kHooked + 4);
  change(kHooked + 8);
  change(kThumbFn + 4);
  EXPECT_EQ(apply(),
            "native: a game mod changes 3 words of the game's code: 2 functions (2 entry points) "
            "run on the interpreter\n");
  EXPECT_EQ(native_find_entry(kHooked, 0), nullptr);
  EXPECT_EQ(native_find_entry(kThumbFn, 1), nullptr);
  EXPECT_EQ(native_has_entry(kThumbFn | 1), 0);
  // Untouched functions stay, including the neighbour that shares a hook-mask bit.
  EXPECT_NE(native_find_entry(kCollide, 0), nullptr);
  EXPECT_NE(native_find_entry(kSvcThumb, 1), nullptr);
}

TEST_F(CodeMods, TraceNamesTheFunctionOfTheFirstChangedWord) {
  load("qmmod_scenes");
  change(kCollide + 8);
  change(kCollide + 12);
  setenv("ZUM_CODE_MOD_TRACE", "1", 1);
  std::string err = apply();
  unsetenv("ZUM_CODE_MOD_TRACE");
  EXPECT_EQ(err,
            "native: 00100608 in function 00100600 [00100600, 00100610) runs on the interpreter\n"
            "native: a game mod changes 2 words of the game's code: 1 functions (1 entry points) "
            "run on the interpreter\n");
}

TEST_F(CodeMods, ChangesOutsideTheRecompiledCodeChangeNothing) {
  load("qmmod_scenes");
  // The buffers reach past the region's end; only that part differs.
  before.resize(kSize + 0x100, 0);
  after.resize(kSize + 0x100, 0);
  after[kSize + 0x10] = 1;
  EXPECT_EQ(apply(), "native: the game mods add code but change none of the recompiled code\n");
  EXPECT_NE(native_find_entry(kHooked, 0), nullptr);
}

TEST_F(CodeMods, BuffersThatStartInsideTheRegionCoverOnlyTheirPart) {
  load("qmmod_scenes");
  // Both buffers start at kCollide; the word before them is not compared even
  // though its unsigned offset wraps.
  std::vector<uint8_t> b(0x10, 0), a(0x20, 0);
  a[0x14] = 1;  // only the longer buffer covers this word: compared against 0
  testing::internal::CaptureStderr();
  native_apply_code_mods(kCollide, b.data(), uint32_t(b.size()), a.data(), uint32_t(a.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "native: a game mod changes 1 words of the game's code: 0 functions (0 entry points) "
            "run on the interpreter\n");
}

TEST_F(CodeMods, WithoutRegionSpansTheNativeCodeStays) {
  load("qmmod_chain");
  change(0x00100004);
  EXPECT_EQ(apply(),
            "native: a game mod changes 1 words of the game's code, but this native code was built "
            "before game mods could change it: rebuild it in the launcher (Native code). Until "
            "then the recompiled code runs the game's own code there.\n");
  EXPECT_NE(native_find_entry(0x00100000, 0), nullptr);
}

TEST_F(CodeMods, WithoutModuleNothingHappens) {
  std::string err;
  ASSERT_EQ(load_quietly(test_module("qmmod_bad_version"), nullptr, &err), -1);
  change(kHooked);
  EXPECT_EQ(apply(), "");
  EXPECT_FALSE(native_mods_applied());
}

TEST_F(CodeMods, ChangedFunctionRunsOnTheInterpreterWithoutBeingReportedMissing) {
  load("qmmod_scenes");
  std::string entries = temp_path("mods.txt");
  native_read_jit_entries(entries.c_str());
  change(kHooked + 4);
  apply();
  EXPECT_TRUE(native_mods_applied());
  start(kHooked);
  std::vector<uint32_t> stepped;
  g_fakes.step = [&](GuestThread* th) {
    stepped.push_back(th->cpu.r[15]);
    th->cpu.r[15] = GUEST_RETURN;
    return 0;
  };
  testing::internal::CaptureStderr();
  run();
  std::string err = testing::internal::GetCapturedStderr();
  native_read_jit_entries(nullptr);
  EXPECT_EQ(stepped, std::vector<uint32_t>{kHooked});
  EXPECT_EQ(t.cpu.r[3], 0u);  // the host function did not run
  EXPECT_EQ(err, "");
  FILE* f = fopen(entries.c_str(), "r");
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
}

std::vector<std::string> g_log;
void hook_a(GuestThread* t) { g_log.push_back("a@" + std::to_string(t->cpu.r[15])); }
void gx_hook(GuestThread*) { g_log.push_back("gx"); }

// Hooks run only before a host function: once a game mod takes the function
// out, its entry runs on the interpreter and neither its hooks nor the GX
// hook are called, and nothing is said about them.
TEST_F(CodeMods, HooksOfAFunctionTakenOutNoLongerRun) {
  load("qmmod_scenes");
  ASSERT_EQ(native_add_hook(kHooked, hook_a), 1);
  change(kHooked + 4);
  change(kThumbFn);
  EXPECT_EQ(apply().find("hook"), std::string::npos);
  testing::internal::CaptureStderr();
  native_set_gx_enqueue_hook(kHooked, gx_hook);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  g_log.clear();
  start(kHooked);
  int steps = 0;
  g_fakes.step = [&](GuestThread* th) {
    // Loops back to the entry once, as a function's loop would.
    th->cpu.r[15] = ++steps == 1 ? kHooked : GUEST_RETURN;
    return 0;
  };
  run();
  EXPECT_EQ(steps, 2);
  EXPECT_TRUE(g_log.empty());

  // Thumb entries never run hooks, taken out or not.
  ASSERT_EQ(native_add_hook(kThumbFn, hook_a), 1);
  g_log.clear();
  start(kThumbFn | 1);
  steps = 1;
  run();
  EXPECT_TRUE(g_log.empty());
}

}  // namespace
