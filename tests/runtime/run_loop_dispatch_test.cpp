// The guest run loop against the hand-written test modules.
#include <cstring>

#include "tests/modules/scenes.h"
#include "tests/runtime/run_loop_fakes.h"

namespace {

using namespace scenes;

// Sends a guest thread through the run loop and checks how the loop moves between native code,
// interpreter and host: svc exits, single steps, traps, yields, hooks, misses and floating-point
// modes. A test loads a module, calls start() with the entry address, sets registers and fakes,
// then calls run(), which returns when pc is GUEST_RETURN or a stop is requested. A faked step
// must move pc itself, or the loop would stay at the same instruction. put_word and word copy
// guest words with memcpy, which needs no alignment.
void put_word(uint32_t a, uint32_t w) { memcpy(native_guest_base + a, &w, 4); }
uint32_t word(uint32_t a) {
  uint32_t w;
  memcpy(&w, native_guest_base + a, 4);
  return w;
}

constexpr uint32_t kTrapWord = 0xE7F000F0;
constexpr uint32_t kTrappedFirst = 0xE92D4070;

TEST_F(RunLoopTest, ChainOfHostFunctionsRunsToTheReturnAddress) {
  load("qmmod_chain");
  start(0x00100000);
  t.cpu.r[0] = 10;  // ten rounds of the 64-function chain
  run();
  EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);
  EXPECT_EQ(t.cpu.r[0], 0u);
  // Each function counts as one: 10 rounds of 64 make 640, far below the 268111 that end a slice,
  // so no yield may come. The depth changes once per run, not once per function.
  EXPECT_EQ(t.cpu.executed, 640u);
  EXPECT_EQ(g_fakes.yields, 0);
  EXPECT_EQ(g_fakes.depth_calls, (std::vector<int>{1, -1}));
}

TEST_F(RunLoopTest, ReturnAddressOrStopEndsAtOnce) {
  load("qmmod_chain");
  start(GUEST_RETURN);
  run();
  // A run with nothing to do still has to pair the two depth calls.
  EXPECT_EQ(g_fakes.depth_calls, (std::vector<int>{1, -1}));

  start(0x00100000);
  t.cpu.r[0] = 1;
  // The stop flag is looked at before the first function, so r0 and pc keep their starting values.
  g_fakes.stop_requested = 1;
  run();
  EXPECT_EQ(t.cpu.r[0], 1u);  // nothing ran
  EXPECT_EQ(t.cpu.r[15], 0x00100000u);
}

struct SvcCase {
  // Start address, with bit 0 set for Thumb. addr is the svc instruction itself, without that bit.
  uint32_t entry;
  uint32_t num, addr;
};

class SvcExit : public RunLoopTest, public testing::WithParamInterface<SvcCase> {};

TEST_P(SvcExit, ReachesSvcEnterWithTheSvcAddressInHostMode) {
  load("qmmod_scenes");
  start(GetParam().entry);
  // Gives the guest a floating-point mode unlike the usual host one (0x1F80 becomes 0xFFC0, see
  // GuestMxcsr below), so that comparing mxcsr shows whether the loop switched back before
  // svc_enter.
  t.cpu.fpscr = 0x03C00000;
  run();
  ASSERT_EQ(g_fakes.svcs.size(), 1u);
  EXPECT_EQ(g_fakes.svcs[0].num, GetParam().num);
  EXPECT_EQ(g_fakes.svcs[0].addr, GetParam().addr);
  EXPECT_EQ(g_fakes.svcs[0].executed, 0u);
  EXPECT_EQ(g_fakes.svcs[0].mxcsr, host_mxcsr);
  EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);  // and the code after the svc ran
}

INSTANTIATE_TEST_SUITE_P(States, SvcExit,
                         testing::Values(SvcCase{kSvcArm, 0x25, kSvcArm + 4},
                                         SvcCase{kSvcThumb | 1, 0x32, kSvcThumb + 4}));

TEST_F(RunLoopTest, InterpretExitStepsOneArmInstruction) {
  load("qmmod_scenes");
  start(kInterpExit);
  std::vector<uint32_t> at;
  g_fakes.step_arm = [&](GuestThread* th) {
    // The exit leaves pc at the instruction to interpret, 4 past the entry. kRet leads on to
    // GUEST_RETURN, so a single address in the list means exactly one step.
    at.push_back(th->cpu.r[15]);
    th->cpu.r[15] = kRet;
    return 0;
  };
  run();
  EXPECT_EQ(at, std::vector<uint32_t>{kInterpExit + 4});
  EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);
}

TEST_F(RunLoopTest, TrapExitGoesToTheTrapHandlerThenItsInstruction) {
  load("qmmod_scenes");
  start(kTrapExit);
  t.cpu.fpscr = 0x03C00000;
  std::vector<std::string> calls;
  // A result of 0 means that the handler dealt with the word: the loop then runs the instruction
  // at pc through step, not step_arm.
  g_fakes.trap = [&](GuestThread* th) {
    calls.push_back("trap");
    EXPECT_EQ(th->cpu.r[15], kTrapExit + 4);
    EXPECT_EQ(mode_bits(), host_mxcsr);  // host code
    return 0;
  };
  g_fakes.step = [&](GuestThread* th) {
    calls.push_back("step");
    th->cpu.r[15] = kRet;
    return 0;
  };
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"trap", "step"}));

  // A trap word that is not the handler's own: one reduced step.
  start(kTrapExit);
  calls.clear();
  // step is still set from the first half, so the log also shows that -1 from the handler chooses
  // step_arm instead.
  g_fakes.trap = [&](GuestThread*) {
    calls.push_back("trap");
    return -1;
  };
  g_fakes.step_arm = [&](GuestThread* th) {
    calls.push_back("arm");
    th->cpu.r[15] = kRet;
    return 0;
  };
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"trap", "arm"}));
}

TEST_F(RunLoopTest, TrapWordReachedByTheInterpreterGoesToTheTrapHandler) {
  load("qmmod_scenes");
  put_word(kNoCode, kTrapWord);
  start(kNoCode);
  int traps = 0;
  g_fakes.step = [](GuestThread* th) {
    if (word(th->cpu.r[15]) == kTrapWord) return -1;  // as the interpreter does
    th->cpu.r[15] = GUEST_RETURN;
    return 0;
  };
  // The handler puts another word in place and leaves pc alone, so the loop has to try the same
  // address again. With the trap word still there the faked step would return -1 once more.
  g_fakes.trap = [&](GuestThread* th) {
    ++traps;
    put_word(th->cpu.r[15], kTrappedFirst);
    return 0;
  };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(traps, 1);
  EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);
}

TEST_F(RunLoopTest, UsedBudgetYieldsInHostModeAndGoesOn) {
  load("qmmod_scenes");
  start(kSpin);
  t.cpu.fpscr = 0x03C00000;
  g_fakes.on_yield = [](GuestThread* th) {
    // The spinning code is ended from here: the third yield moves pc to the return address.
    if (g_fakes.yields == 3) th->cpu.r[15] = GUEST_RETURN;
  };
  run();
  EXPECT_EQ(g_fakes.yields, 3);
  for (uint32_t m : g_fakes.yield_mxcsr) EXPECT_EQ(m, host_mxcsr);
  // 1000 per call: the slice ends with the first call past 268111.
  EXPECT_EQ(g_fakes.yield_executed[0], 269000u);
}

TEST_F(RunLoopTest, PreemptionRequestYieldsAfterTheFirstFunction) {
  load("qmmod_scenes");
  start(kSpin);
  // Leaves the first slice no budget, so a single call of 1000 already ends it.
  g_fakes.preempt_requests = 1;
  g_fakes.on_yield = [](GuestThread* th) {
    if (g_fakes.yields == 2) th->cpu.r[15] = GUEST_RETURN;
  };
  run();
  ASSERT_EQ(g_fakes.yields, 2);
  EXPECT_EQ(g_fakes.yield_executed[0], 1000u);
  // The request counts for one slice only, and the next has the full budget: 268 calls give
  // 268000, still under 268111, and the 269th ends it.
  EXPECT_EQ(g_fakes.yield_executed[1], 269000u);
}

TEST_F(RunLoopTest, MixedNativeAndInterpretedCodeStillYields) {
  load("qmmod_scenes");
  // The slice has to be counted across both kinds of code. If each switch started the count afresh
  // no yield would come, and the limit of 2000000 steps turns an endless run into a failed check.
  start(kToInterp);
  long steps = 0;
  g_fakes.step = [&](GuestThread* th) {
    // One interpreted instruction, back to native code; give up if no yield comes.
    th->cpu.r[15] = ++steps > 2000000 ? GUEST_RETURN : kToInterp;
    return 0;
  };
  g_fakes.on_yield = [](GuestThread* th) { th->cpu.r[15] = GUEST_RETURN; };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_fakes.yields, 1);
  EXPECT_LT(steps, 2000000);
}

class ReducedStepLoop : public RunLoopTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(ReducedStepLoop, StillYields) {
  // Native code that asks for one interpreted instruction on every pass of a
  // loop: the instructions count toward the slice, which then ends.
  load("qmmod_scenes");
  const uint32_t entry = GetParam();
  start(entry);
  long steps = 0;
  g_fakes.step_arm = [&](GuestThread* th) {
    th->cpu.r[15] = ++steps > 2000000 ? GUEST_RETURN : entry;
    return 0;
  };
  g_fakes.on_yield = [](GuestThread* th) { th->cpu.r[15] = GUEST_RETURN; };
  run();
  EXPECT_EQ(g_fakes.yields, 1);
  // Each pass counts as one, so the slice ends at exactly 268111 and does not overshoot as it does
  // with functions that count 1000.
  EXPECT_EQ(g_fakes.yield_executed, std::vector<uint64_t>{268111});
}

// Exit reason 2, and exit reason 3 at a trap word that is not the handler's.
INSTANTIATE_TEST_SUITE_P(Exits, ReducedStepLoop, testing::Values(kInterpExit, kTrapExit));

// --- hooks -------------------------------------------------------------------------

std::vector<std::string> g_hook_log;
// Each of these hooks leaves its letter, so g_hook_log shows which ones ran and in what order.
void hook_a(GuestThread*) { g_hook_log.push_back("a"); }
void hook_b(GuestThread*) { g_hook_log.push_back("b"); }
void hook_c(GuestThread*) { g_hook_log.push_back("c"); }
void hook_to_collide(GuestThread* t) {
  g_hook_log.push_back("move");
  t->cpu.r[15] = kCollide;
}
uint32_t g_hook_mxcsr = 0;
void hook_mxcsr(GuestThread*) { g_hook_mxcsr = mode_bits(); }
// Logs r3 because the function at kHooked sets it to 1: r3=0 in the log shows that the hook ran
// before the function.
void gx_hook(GuestThread* t) { g_hook_log.push_back("gx r3=" + std::to_string(t->cpu.r[3])); }
void gx_hook_stops(GuestThread*) {
  g_hook_log.push_back("gx");
  g_fakes.stop_requested = 1;
}

class Hooks : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    // The log is a global and would otherwise still hold the entries of the test before.
    g_hook_log.clear();
    load("qmmod_scenes");
  }
};

// The hook for kCollide sits between the two for kHooked, so the scan must compare whole addresses
// and go on past a mismatch. The GX hook is set last and still runs first. r3 is set by the
// function at kHooked, r4 by the one at kCollide.
TEST_F(Hooks, RunInOrderBeforeTheFunctionAndSkipCollisions) {
  ASSERT_EQ(native_add_hook(kHooked, hook_a), 1);
  ASSERT_EQ(native_add_hook(kCollide, hook_c), 1);  // same mask bit, other address
  ASSERT_EQ(native_add_hook(kHooked, hook_b), 1);
  native_set_gx_enqueue_hook(kHooked, gx_hook);
  start(kHooked);
  run();
  EXPECT_EQ(g_hook_log, (std::vector<std::string>{"gx r3=0", "a", "b"}));
  EXPECT_EQ(t.cpu.r[3], 1u);
  EXPECT_EQ(t.cpu.r[4], 0u);
}

TEST_F(Hooks, NeverInThumbState) {
  // The hooked address is the one the thread runs at, so only the Thumb state keeps the hooks out.
  // r5 shows that the function itself ran.
  ASSERT_EQ(native_add_hook(kThumbFn, hook_a), 1);
  native_set_gx_enqueue_hook(kThumbFn, gx_hook);
  start(kThumbFn | 1);
  run();
  EXPECT_TRUE(g_hook_log.empty());
  EXPECT_EQ(t.cpu.r[5], 1u);
}

// Hooks go with a native function that was found: on the interpreter path a matching address is
// not enough.
TEST_F(Hooks, NotWhereTheNativeCodeHasNoFunction) {
  ASSERT_EQ(native_add_hook(kNoCode, hook_a), 1);
  start(kNoCode);
  g_fakes.step = [](GuestThread* th) {
    th->cpu.r[15] = GUEST_RETURN;
    return 0;
  };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(g_hook_log.empty());
}

TEST_F(Hooks, HookThatMovesPcDispatchesAgainAtTheNewPc) {
  // The mover is added first, so the scan meets hook_b with pc already changed. The loop must then
  // drop the function it had found and look up the new pc: r3 stays 0 and r4 becomes 1.
  ASSERT_EQ(native_add_hook(kHooked, hook_to_collide), 1);
  ASSERT_EQ(native_add_hook(kHooked, hook_b), 1);  // pc is no longer kHooked
  start(kHooked);
  run();
  EXPECT_EQ(g_hook_log, std::vector<std::string>{"move"});
  EXPECT_EQ(t.cpu.r[3], 0u);  // the function found before does not run
  EXPECT_EQ(t.cpu.r[4], 1u);
}

TEST_F(Hooks, HooksAtTheNewPcRunOnceAfterAMove) {
  // kCollide shares kHooked's mask bit, so its hook is in the list being scanned.
  ASSERT_EQ(native_add_hook(kHooked, hook_to_collide), 1);
  ASSERT_EQ(native_add_hook(kCollide, hook_c), 1);
  start(kHooked);
  run();
  // One c, not two: the hook must not run both in the rest of the old scan and in the dispatch at
  // the new pc.
  EXPECT_EQ(g_hook_log, (std::vector<std::string>{"move", "c"}));
  EXPECT_EQ(t.cpu.r[4], 1u);

  // The same when the GX hook is the one that moves the thread.
  native_hooks_reset();
  g_hook_log.clear();
  native_set_gx_enqueue_hook(kHooked, hook_to_collide);
  ASSERT_EQ(native_add_hook(kCollide, hook_c), 1);
  start(kHooked);
  run();
  EXPECT_EQ(g_hook_log, (std::vector<std::string>{"move", "c"}));
  EXPECT_EQ(t.cpu.r[3], 0u);
}

TEST_F(Hooks, RunAsHostCode) {
  ASSERT_EQ(native_add_hook(kHooked, hook_mxcsr), 1);
  start(kHooked);
  t.cpu.fpscr = 0x03C00000;
  run();
  EXPECT_EQ(g_hook_mxcsr, host_mxcsr);
}

TEST_F(Hooks, StopAskedByTheGxHookEndsTheRun) {
  // The flag has to be looked at again between the hooks and the function: r3 stays 0, so the
  // function at kHooked did not run.
  native_set_gx_enqueue_hook(kHooked, gx_hook_stops);
  start(kHooked);
  run();
  EXPECT_EQ(g_hook_log, std::vector<std::string>{"gx"});
  EXPECT_EQ(t.cpu.r[3], 0u);
}

// --- misses and the interpreter path -------------------------------------------------

TEST_F(RunLoopTest, FirstMissIsReportedAndListedOnce) {
  load("qmmod_scenes");
  std::string entries = temp_path("miss.txt");
  native_read_jit_entries(entries.c_str());
  g_fakes.step = [](GuestThread* th) {
    th->cpu.r[15] = GUEST_RETURN;
    return 0;
  };
  testing::internal::CaptureStderr();
  // run() moves pc, so each round starts the thread again. Three misses at one address must still
  // give one printed line and one line in the file.
  for (int i = 0; i < 3; ++i) {
    start(kNoCode + 0x400);
    t.cpu.r[14] = 0x00100ABC;
    run();
  }
  std::string err = testing::internal::GetCapturedStderr();
  native_read_jit_entries(nullptr);
  EXPECT_EQ(err, "native: interpreting 00108400 (ARM): the native code lacks it (lr=00100abc)\n");
  std::string text = read_file(entries);
  EXPECT_EQ(text.substr(text.find('\n') + 1), "0x00108400 1\n");
}

TEST_F(RunLoopTest, InterpreterStepsCountTowardTheBudget) {
  load("qmmod_scenes");
  start(kNoCode + 0x100);
  g_fakes.preempt_requests = 1;  // budget 0: the first step ends the slice
  int steps = 0;
  g_fakes.step = [&](GuestThread* th) {
    ++steps;
    th->cpu.r[15] += 4;
    return 0;
  };
  g_fakes.on_yield = [](GuestThread* th) { th->cpu.r[15] = GUEST_RETURN; };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(g_fakes.yield_executed, std::vector<uint64_t>{1});
}

TEST_F(RunLoopTest, InterpretedSvcReachesSvcEnter) {
  load("qmmod_scenes");
  start(kNoCode + 0x200 + 1);  // Thumb
  g_fakes.step = [](GuestThread* th) {
    // pc is left behind the svc, yet addr must be the svc's own address, kNoCode + 0x200 and not +
    // 0x202. The result 1 tells the loop to act on exit_reason.
    th->cpu.r[15] += 2;
    th->cpu.svc_number = 0x0A;
    th->cpu.exit_reason = GUEST_EXIT_SVC;
    return 1;
  };
  int svcs_seen = 0;
  run_loop_calls.svc_enter = [](GuestThread* th, uint32_t num, uint32_t addr) {
    g_fakes.svcs.push_back({num, addr, 0, 0});
    th->cpu.r[15] = GUEST_RETURN;
  };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  svcs_seen = int(g_fakes.svcs.size());
  ASSERT_EQ(svcs_seen, 1);
  EXPECT_EQ(g_fakes.svcs[0].num, 0x0Au);
  EXPECT_EQ(g_fakes.svcs[0].addr, kNoCode + 0x200);
}

// --- floating-point mode ----------------------------------------------------------------

struct FpCase {
  uint32_t fpscr;
  uint32_t bits;  // expected rounding, FZ and DAZ bits (mask 0xE040)
};

class FpMode : public RunLoopTest, public testing::WithParamInterface<FpCase> {};

TEST_P(FpMode, HostFunctionRunsWithTheGuestMode) {
  load("qmmod_scenes");
  // Rounding down on the host also gives the case {0, 0} a meaning: the 0x2000 has to be cleared
  // for the guest.
  _mm_setcsr((_mm_getcsr() & ~0xE040u) | 0x2000);  // a host mode of its own to be put back
  start(kReadMxcsr);
  t.cpu.fpscr = GetParam().fpscr;
  run();
  EXPECT_EQ(t.cpu.r[6] & 0xE040u, GetParam().bits);
  // The six exception masks must stay set, since an unmasked exception in guest arithmetic would
  // raise a signal in the host process.
  EXPECT_EQ(t.cpu.r[6] & 0x1F80u, 0x1F80u);
}

// The two rounding bits change places: FPSCR bit 22 becomes MXCSR bit 14 (0x4000) and bit 23
// becomes bit 13 (0x2000). FPSCR bit 24 sets both FZ and DAZ, 0x8040. So 0x03C00000 gives 0x6000 +
// 0x8040 = 0xE040, and its bit 25 adds nothing.
INSTANTIATE_TEST_SUITE_P(Fpscr, FpMode,
                         testing::Values(FpCase{0x03C00000, 0xE040}, FpCase{0, 0},
                                         FpCase{0x00400000, 0x4000}, FpCase{0x00800000, 0x2000},
                                         FpCase{0x01000000, 0x8040}));

TEST_F(RunLoopTest, InterpretedFpscrWriteTakesEffectAtOnce) {
  load("qmmod_scenes");
  start(kNoCode);
  t.cpu.fpscr = 0;
  std::vector<uint32_t> modes;
  g_fakes.step = [&](GuestThread* th) {
    modes.push_back(_mm_getcsr() & 0xE040u);
    // The first step changes the mode and stays in the interpreter, the second goes on to native
    // code, so the new mode is checked on both paths: in the second element of modes and in r6.
    if (modes.size() == 1) {
      th->cpu.fpscr = 0x00C00000;  // VMSR: round toward zero
      th->cpu.r[15] += 4;
    } else {
      th->cpu.r[15] = kReadMxcsr;
    }
    return 0;
  };
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(modes, (std::vector<uint32_t>{0, 0x6000}));
  EXPECT_EQ(t.cpu.r[6] & 0xE040u, 0x6000u);
}

TEST(GuestMxcsr, FollowsFpscr) {
  EXPECT_EQ(native_guest_mxcsr(0x1F80, 0x03C00000), 0xFFC0u);
  // Bits outside the mask 0xE040 are kept from the first argument.
  EXPECT_EQ(native_guest_mxcsr(0xFFFF, 0), 0xFFFFu & ~0xE040u);
  // The exception masks are added even when the first argument lacks them: 0x4000 | 0x1F80 =
  // 0x5F80.
  EXPECT_EQ(native_guest_mxcsr(0x0000, 0x00400000), 0x5F80u);
}

// --- fatal reports ---------------------------------------------------------------------

using RunLoopDeathTest = RunLoopTest;

// EXPECT_DEATH runs the loop in a child process, so its changes to memory do not reach this one
// and the entries file shows what it noted. The file's path goes through the environment, which
// the child inherits.
TEST_F(RunLoopDeathTest, InstructionNobodyCanRunIsFatal) {
  load("qmmod_scenes");
  std::string out = temp_path("fatal.txt");
  setenv("QM_NATIVE_ENTRIES_OUT", out.c_str(), 1);
  start(kNoCode + 0x300);
  put_word(kNoCode + 0x300, 0);
  t.cpu.r[0] = 0x1234;
  t.cpu.r[13] = 0x0FFFFF00;
  EXPECT_DEATH(run(),
               "native: no recompiled code, and an instruction the fallback interpreter cannot run "
               "at 00108300 \\(ARM\\)\n    r0=00001234 r1=00000000 .*\n    r8=00000000 .* "
               "sp=0fffff00 lr=fffffff0");
  unsetenv("QM_NATIVE_ENTRIES_OUT");
  // The miss line and the fatal line, no header for the latter.
  EXPECT_NE(read_file(out).find("0x00108300 1\n0x00108300 1\n"), std::string::npos);
}

struct FatalCase {
  uint32_t entry;
  // Matters only for kTrapExit: 0 sends the instruction to step, -1 to step_arm, and each failure
  // has its own text.
  int trap_result;
  const char* text;
};

class FatalExitDeathTest : public RunLoopTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FatalExitDeathTest, NamesWhatCouldNotRun) {
  load("qmmod_scenes");
  start(GetParam().entry);
  const int tr = GetParam().trap_result;
  g_fakes.trap = [tr](GuestThread*) { return tr; };
  EXPECT_DEATH(run(), GetParam().text);
}

// The texts are patterns searched for in the output, so they may stop early. 00100204 is
// kInterpExit + 4, where the exit left pc.
INSTANTIATE_TEST_SUITE_P(
    Texts, FatalExitDeathTest,
    testing::Values(
        FatalCase{kInterpExit, 0, "native: an instruction interp cannot run at 00100204"},
        FatalCase{kTrapExit, 0, "native: the frame limiter's first instruction at"},
        FatalCase{kTrapExit, -1, "native: a patched instruction interp cannot run at"}));

}  // namespace

namespace {

// The module without entries, with the real interpreter: a few ARM words.
TEST_F(RunLoopTest, EmptyModuleRunsEverythingOnTheInterpreter) {
  load("qmmod_empty");
  // Puts the real interpreter in place of the faked step, since the module has no function for any
  // address.
  g_fakes.step = [](GuestThread* th) { return interp_step(th); };
  const uint32_t at = 0x00300000;
  put_word(at + 0, 0xE3A00005);   // mov r0, #5
  put_word(at + 4, 0xEF000025);   // svc #0x25
  put_word(at + 8, 0xE2800003);   // add r0, r0, #3
  put_word(at + 12, 0xE12FFF1E);  // bx lr
  start(at);
  testing::internal::CaptureStderr();
  run();
  std::string err = testing::internal::GetCapturedStderr();
  // 5 from the mov plus 3 from the add: the thread went on behind the svc with r0 kept, and bx lr
  // then reached GUEST_RETURN.
  EXPECT_EQ(t.cpu.r[0], 8u);
  EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);
  ASSERT_EQ(g_fakes.svcs.size(), 1u);
  EXPECT_EQ(g_fakes.svcs[0].num, 0x25u);
  EXPECT_EQ(g_fakes.svcs[0].addr, at + 4);
  // One report per entry into the interpreter: the start and after the svc.
  EXPECT_NE(err.find("native: interpreting 00300000 (ARM)"), std::string::npos) << err;
}

}  // namespace
