// Shader keys, the translator's identity and the module table, with the real
// libshaderc.so.1 on a lavapipe device (compiles on the drawing thread and on
// the background threads) and with small libraries that fail on purpose.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "runtime/dump_internal.h"
#include "tests/render/vsgen_util.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tests/video/vk_device.h"

using namespace vsgen_test;

namespace {

// One device serves the whole suite: SetUpTestSuite makes it before the first test, and a
// non-empty error in it makes SetUp skip each test.
qmtest::VkTestDevice* g_dev;

VkDevice device() { return g_dev->device; }

// Has the one-argument form that vsgen_module_reset_for_tests takes, so the device comes from
// g_dev, which has to be alive at every reset.
void destroy_module(VkShaderModule m) { pica_vk_fn.DestroyShaderModule(device(), m, nullptr); }

// Unset before and after each test, so that neither the caller's environment nor a test that
// stopped halfway decides the next result. A test that sets another variable needs it listed here.
const char* const kSwitches[] = {"ZUM_VSGEN_OPT", "ZUM_VSGEN_SYNC", "ZUM_VSGEN_TRACE",
                                 "ZUM_VSGEN_FLAT", "ZUM_VK_NO_VSGEN", "ZUM_VK_TRACE"};

// Background threads that wait at a gate before they take their first job.
struct Gate {
  std::mutex lock;
  std::condition_variable cond;
  // A thread that finds this true passes without waiting. SetUp sets it, so a test that wants its
  // jobs held back closes the gate before its first draw.
  bool open = false;
  // Counted down by one per refused start: with 2, the next two calls of gated_start fail and the
  // third makes a thread.
  int refused = 0;  // starts to refuse
};
Gate g_gate;
// pthread_create hands over a single pointer, so the real body and its argument travel together on
// the heap. The new thread owns the block and deletes it.
struct Start {
  void* (*body)(void*);
  void* arg;
};
// Stands in for the module's way to start threads and answers with pthread error codes. A refusal
// happens in the caller, but the wait at the gate happens in the new thread, so a closed gate does
// not hold up the draw that started it.
int gated_start(pthread_t* t, void* (*body)(void*), void* arg) {
  {
    std::lock_guard<std::mutex> hold(g_gate.lock);
    if (g_gate.refused > 0) {
      --g_gate.refused;
      return 11;  // EAGAIN
    }
  }
  return pthread_create(
      t, nullptr,
      [](void* p) -> void* {
        // Copied out and freed before the wait, because the body may run for as long as the
        // program does.
        Start s = *static_cast<Start*>(p);
        delete static_cast<Start*>(p);
        {
          // The inner scope gives the lock back before the body runs. Held any longer, it would
          // keep the other threads at the gate and block open_gate.
          std::unique_lock<std::mutex> hold(g_gate.lock);
          // The condition is tested before the first sleep, so a thread that arrives after the
          // gate was opened does not miss the notification.
          g_gate.cond.wait(hold, [] { return g_gate.open; });
        }
        return s.body(s.arg);
      },
      new Start{body, arg});
}
// Closing stops only threads that have not yet passed; one that is already in its body goes on
// taking jobs.
void open_gate(bool open) {
  std::lock_guard<std::mutex> hold(g_gate.lock);
  g_gate.open = open;
  g_gate.cond.notify_all();
}

struct VsgenModule : testing::Test {
  // Runs once for the suite. The gated starter goes in before any test draws, so that background
  // threads start through it. Device functions are loaded only for a device that was made without
  // an error.
  static void SetUpTestSuite() {
    g_dev = new qmtest::VkTestDevice();
    if (g_dev->error.empty()) pica_vk_load_device_functions(g_dev->device);
    vsgen_set_thread_starter_for_tests(gated_start);
  }

  // Brings back the base state: no switches, an empty table, two attributes, a program of two
  // moves and an open gate. The key test also calls it by hand between its rows.
  void SetUp() override {
    if (!g_dev->error.empty()) GTEST_SKIP() << g_dev->error;
    for (const char* s : kSwitches) unsetenv(s);
    reset();
    reset_pica();
    set_attribute_count(2);
    load("mov o0, v0\nmov o1, v1\nend");
    open_gate(true);
  }
  // Runs also after a failed ASSERT or a skip, so it frees threads still parked at the gate and
  // undoes what a test may have left set: the allocator, the switches and the Vulkan 1.1 mode.
  void TearDown() override {
    open_gate(true);
    vsgen_set_module_allocator_for_tests(nullptr);
    for (const char* s : kSwitches) unsetenv(s);
    pica_vk_vk11_mode.store(0);
  }
  // Call this before vsgen_set_shaderc_names_for_tests, not after: under ThreadSanitizer it sets
  // the library names itself and would replace the test's own.
  static void reset() {
    vsgen_module_reset_for_tests(destroy_module);
    // Zeroed here, so tests compare it with plain numbers, while the compiled and failed counts
    // are compared with a reading taken beforehand.
    pica_vk_saver.new_entries.store(0);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer opens libraries itself, without the program's run path.
    static const char* const kBuilt[] = {QM_BUILD_DIR "/lib/libshaderc_shared.so.1", nullptr};
    vsgen_set_shaderc_names_for_tests(kBuilt);
#endif
  }

  // A second program, so that a test has two keys.
  static void other_program() { load("mov o0, v1\nmov o1, v0\nend"); }

  static uint32_t compiled() { return vsgen_compiled_count.load(); }
  static uint32_t failed() { return vsgen_failed_count.load(); }

  // Draws until the module is there (the background threads are working).
  static VkShaderModule wait_module() {
    // Each poll is a draw of its own, so the first one may also queue the job. After the limit the
    // result is still VK_NULL_HANDLE, which callers have to check.
    VkShaderModule m = VK_NULL_HANDLE;
    qmtest::wait_for([&] { return (m = vsgen_module_for_draw(device())) != VK_NULL_HANDLE; },
                     60000);
    return m;
  }
};

#ifndef QM_VSGEN_THREADS_ONLY
// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------
TEST_F(VsgenModule, KeyFollowsWhatShapesTheTextAndNothingElse) {
  struct Change {
    const char* what;
    std::function<void()> apply;
    // Whether the key must differ from the one of the base state. A false row guards against
    // needless compiles, a true row against drawing with another shader's module.
    bool new_key;
  };
  const std::vector<Change> changes = {
      {"float uniform", [] { PicaFloatUniforms[5][2] = 3.5f; }, false},
      {"integer uniform", [] { PicaRegisterFile[0x2B1] = 0x010203; }, false},
      {"boolean uniform", [] { PicaRegisterFile[0x2B0] = 0x8001; }, false},
      {"entry point's upper bits", [] { PicaRegisterFile[0x2BA] |= 0x7FFF0000; }, false},
      {"program word",
       [] {
         // Word 40 lies beyond the three instructions that SetUp loads, so the hash covers more
         // than the code that runs.
         PicaShaderMemory.program[40] ^= 1;
         // Without a new generation the cached hash would answer and the change would go unseen.
         PicaShaderMemory.generation.fetch_add(1);
       },
       true},
      {"operand descriptor",
       [] {
         PicaShaderMemory.descriptors[127] ^= 0x100;
         PicaShaderMemory.generation.fetch_add(1);
       },
       true},
      {"entry point", [] { PicaRegisterFile[0x2BA] = 1; }, true},
      {"input map, attributes 0-7", [] { PicaRegisterFile[0x2BB] ^= 0x10; }, true},
      {"input map, attributes 8-15", [] { PicaRegisterFile[0x2BC] ^= 0x1; }, true},
      {"output mask", [] { PicaRegisterFile[0x2BD] ^= 0x8; }, true},
      {"output count", [] { PicaRegisterFile[0x04F] = (PicaRegisterFile[0x04F] & ~7u) | 2; }, true},
      {"output map 0x50", [] { PicaRegisterFile[0x050] ^= 1; }, true},
      {"output map 0x56", [] { PicaRegisterFile[0x056] ^= 0x100; }, true},
      {"attribute count", [] { set_attribute_count(3); }, true},
  };
  for (const Change& c : changes) {
    // Every row starts from the base state again. Otherwise the changes would pile up, and a later
    // row would be measured against a state that earlier ones had altered.
    SetUp();
    const uint64_t before = vsgen_shader_key();
    c.apply();
    // Checks both directions at once: a uniform row fails if the key moves, a program row fails if
    // it stays.
    EXPECT_EQ(vsgen_shader_key() != before, c.new_key) << c.what;
  }
}

// Code that writes shader memory has to raise the generation afterwards, since only that makes the
// key look at the words again. The key itself follows the words and not the generation's number.
TEST_F(VsgenModule, ProgramHashIsKeptPerShaderMemoryGeneration) {
  const uint64_t key = vsgen_shader_key();
  // A word changed without a new generation is not seen: the hash is cached.
  const uint32_t saved = PicaShaderMemory.program[0];
  PicaShaderMemory.program[0] ^= 0x4000;
  EXPECT_EQ(vsgen_shader_key(), key);
  PicaShaderMemory.generation.fetch_add(1);
  EXPECT_NE(vsgen_shader_key(), key);
  // The same words written again: a new generation, the same key.
  PicaShaderMemory.program[0] = saved;
  PicaShaderMemory.generation.fetch_add(1);
  EXPECT_EQ(vsgen_shader_key(), key);
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------
std::string translator_version() {
  // The files are hashed one after the other with nothing between them, so their order counts as
  // much as their bytes. The list has to agree with the one behind vsgen_identity, or the identity
  // test fails.
  Sha256 s;
  sha256_init(&s);
  for (const char* f : {"render/vsgen_flow.cpp", "render/vsgen_text.cpp", "render/vsgen_internal.h"}) {
    // Read as binary so that the bytes are hashed as they are on disk. A file that does not open
    // adds nothing, which shows up as a different digest.
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string t = text.str();
    sha256_update(&s, t.data(), t.size());
  }
  uint8_t digest[32];
  sha256_final(&s, digest);
  // Two digits for each of 32 bytes and a terminator. Each snprintf ends with a null that the next
  // one overwrites; the last, at i = 31, writes digits 62 and 63 and leaves its null at 64.
  char hex[65];
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

TEST_F(VsgenModule, IdentityNamesTheTranslatorTheLevelAndTheForm) {
  // The identity carries the first 24 hex digits, which is 12 of the digest's 32 bytes.
  const std::string version = translator_version().substr(0, 24);
  struct Case {
    const char* opt;
    bool flat;
    std::string want;
  };
  // Levels 1 and 2 are taken as given. A number outside the range (7, -1), a word or an unset
  // variable gives O0.
  const Case cases[] = {
      {nullptr, false, "vsgen " + version + " O0"}, {"1", false, "vsgen " + version + " O1"},
      {"2", true, "vsgen " + version + " O2 flat"}, {"7", false, "vsgen " + version + " O0"},
      {"-1", false, "vsgen " + version + " O0"},    {"fast", false, "vsgen " + version + " O0"},
  };
  for (const Case& c : cases) {
    reset();
    if (c.opt) setenv("ZUM_VSGEN_OPT", c.opt, 1);
    if (c.flat) setenv("ZUM_VSGEN_FLAT", "1", 1);
    EXPECT_EQ(vsgen_identity(), c.want) << (c.opt ? c.opt : "unset");
    // TearDown comes only after the last case, so the switches go here; otherwise the flat form of
    // case "2" would still be on for case "7".
    unsetenv("ZUM_VSGEN_OPT");
    unsetenv("ZUM_VSGEN_FLAT");
  }
}

// ---------------------------------------------------------------------------
// Compiling with the real library
// ---------------------------------------------------------------------------
uint32_t spirv_word(int entry, int word) {
  uint64_t key;
  const void* spirv;
  size_t size;
  // Eight bytes hold words 0 and 1, the two that the tests ask for; a higher index would need a
  // larger check. An entry without SPIR-V gives 0, which matches neither expected value.
  if (!vsgen_module_at(entry, &key, &spirv, &size) || size < 8) return 0;
  return static_cast<const uint32_t*>(spirv)[word];
}

TEST_F(VsgenModule, OnTheDrawingThreadEveryShaderCompilesOnce) {
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  setenv("ZUM_VSGEN_TRACE", "1", 1);
  const uint32_t before = compiled();
  testing::internal::CaptureStderr();
  const uint64_t a_key = vsgen_shader_key();
  const VkShaderModule a = vsgen_module_for_draw(device());
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_NE(a, VK_NULL_HANDLE);
  // The line needs 35 characters: 7 for the prefix, 16 for the key padded with zeros, and 12 for
  // the ending with its newline.
  char want[64];
  snprintf(want, sizeof want, "vsgen: %016llx structured\n", (unsigned long long)a_key);
  EXPECT_EQ(lines, want);
  EXPECT_EQ(compiled(), before + 1);
  EXPECT_EQ(pica_vk_saver.new_entries.load(), 1);
  // The same state gives the same key, so the second draw gets the very same handle and the
  // compile count stays where it was.
  EXPECT_EQ(vsgen_module_for_draw(device()), a);
  other_program();
  const VkShaderModule b = vsgen_module_for_draw(device());
  ASSERT_NE(b, VK_NULL_HANDLE);
  EXPECT_NE(a, b);
  load("mov o0, v0\nmov o1, v1\nend");
  EXPECT_EQ(vsgen_module_for_draw(device()), a);  // from the table, not compiled again
  EXPECT_EQ(compiled(), before + 2);
  ASSERT_EQ(vsgen_module_count(), 2);
  uint64_t key = 0;
  // The way back from a handle to its key. The null handle must find nothing, although a pending
  // entry without a module also sits in the table.
  EXPECT_EQ(vsgen_key_of_module(a, &key), 1);
  EXPECT_EQ(key, a_key);
  EXPECT_EQ(vsgen_key_of_module(VK_NULL_HANDLE, &key), 0);
  // Word 0 is the SPIR-V magic number and word 1 the version.
  EXPECT_EQ(spirv_word(0, 0), 0x07230203u);
  // The Vulkan 1.3 target: SPIR-V 1.6.
  EXPECT_EQ(spirv_word(0, 1), 0x00010600u);
}

TEST_F(VsgenModule, TheVulkan11ModeAsksForSpirv13) {
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  // Set before the first draw, because the target is chosen when the shader compiles; a module
  // already in the table would be returned as it is.
  pica_vk_vk11_mode.store(1);
  ASSERT_NE(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  // The major version is in bits 16 to 23 and the minor in bits 8 to 15, so 0x00010300 reads as
  // 1.3.
  EXPECT_EQ(spirv_word(0, 1), 0x00010300u);
}

#endif  // QM_VSGEN_THREADS_ONLY

TEST_F(VsgenModule, InTheBackgroundTheDrawWaitsWithoutAMemo) {
  // With the gate closed no thread can take the job, so the pending count of 1 below does not
  // depend on timing.
  open_gate(false);
  setenv("ZUM_VSGEN_TRACE", "1", 1);
  const uint32_t before = compiled();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_EQ(vsgen_pending_jobs_for_tests(), 1);
  // The entry is made when the job is queued, not when the module is ready. That is how the next
  // draw knows not to queue it again.
  EXPECT_EQ(vsgen_module_count(), 1);
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);  // pending: no second job
  EXPECT_EQ(vsgen_pending_jobs_for_tests(), 1);
  uint64_t key;
  const void* spirv;
  size_t size;
  EXPECT_EQ(vsgen_module_at(0, &key, &spirv, &size), 0);  // nothing to save yet
  open_gate(true);
  const VkShaderModule m = wait_module();
  // Read only once the module is there, since the trace line is written during the background
  // compile.
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_NE(m, VK_NULL_HANDLE);
  EXPECT_EQ(compiled(), before + 1);
  EXPECT_EQ(vsgen_module_count(), 1);
  EXPECT_EQ(vsgen_module_at(0, &key, &spirv, &size), 1);
  EXPECT_EQ(key, vsgen_shader_key());
  EXPECT_NE(lines.find("(background)\n"), std::string::npos) << lines;
  // The saver hears of it after the table lock.
  EXPECT_TRUE(qmtest::wait_for([] { return pica_vk_saver.new_entries.load() == 1; }));
  // Another shader goes to the same, running threads.
  other_program();
  // Even with the threads free, the draw that queues a job returns without waiting for it.
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_NE(wait_module(), VK_NULL_HANDLE);
  EXPECT_EQ(vsgen_module_count(), 2);
}

#ifndef QM_VSGEN_THREADS_ONLY
TEST_F(VsgenModule, AShaderThatCannotBeTranslatedFailsOnceForGood) {
  setenv("ZUM_VSGEN_TRACE", "1", 1);
  // An entry point that the translator refuses, so the failure comes before shaderc has anything
  // to compile.
  PicaRegisterFile[0x2BA] = 4096;
  const uint32_t before = failed();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find(" not generated\n"), std::string::npos);
  // The first newline is also the last character, so two draws wrote exactly one line.
  EXPECT_EQ(lines.find('\n'), lines.size() - 1) << "translated again:\n" << lines;
  EXPECT_EQ(failed(), before + 1);
  // The failed shader keeps an entry without a module; later draws find it and stop there, and
  // nothing goes to the threads.
  EXPECT_EQ(vsgen_module_count(), 1);
  EXPECT_EQ(vsgen_pending_jobs_for_tests(), 0);
}

// ---------------------------------------------------------------------------
// The library and its failures
// ---------------------------------------------------------------------------
TEST_F(VsgenModule, LibraryProblemsLeaveTranslationOffWithTheirLine) {
  static const char* const kMissing[] = {"libquillmere-no-such-shaderc.so.1", nullptr};
  // This library opens but has a function missing, so its message names the function and comes
  // without the advice in cost.
  static const char* const kLacking[] = {FAKE_SHADERC_LACKING, nullptr};
  // As Debian's own libshaderc.so.1 is, opened without the wrapper.
  static const char* const kUnresolved[] = {"libquillmere-no-such-shaderc.so.1",
                                            FAKE_SHADERC_UNRESOLVED, nullptr};
  // The advice names the folder of the running executable, so the expected text is built from
  // /proc/self/exe and not from the build path.
  const std::string cost =
      "vsgen: until the game starts again with libshaderc_shared.so.1 (made in the build's lib "
      "folder) in " +
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
      "/lib, every vertex shader runs in the GPU interpreter, which draws slowly\n";
  struct Case {
    const char* const* names;
    std::string lines;
  };
  const Case cases[] = {
      {kMissing,
       "vsgen: no shaderc library opened (tried libquillmere-no-such-shaderc.so.1)\n" + cost},
      {kUnresolved, std::string("vsgen: no shaderc library opened (tried "
                                "libquillmere-no-such-shaderc.so.1, ") +
                        FAKE_SHADERC_UNRESOLVED + ")\nvsgen: " + FAKE_SHADERC_UNRESOLVED +
                        ": undefined symbol: fake_shaderc_glslang_entry\n" + cost},
      {kLacking, "vsgen: libshaderc lacks shaderc_result_get_bytes\n"},
  };
  for (const Case& c : cases) {
    reset();
    vsgen_set_shaderc_names_for_tests(c.names);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);  // off: said once
    // An exact comparison over both draws: a second report, or a line from the loader, would fail
    // it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
    // With translation off, a shader gets no entry at all, unlike one whose compile failed, which
    // keeps its entry.
    EXPECT_EQ(vsgen_module_count(), 0);
  }
}

// Run in a copy of this program by the test below: says which wrapper it
// opened.
TEST_F(VsgenModule, DISABLED_ShaderCompilesInACopyOfTheProgram) {
  // The program's own lookup, also under ThreadSanitizer: it opens the
  // wrapper by its path.
  vsgen_set_shaderc_names_for_tests(nullptr);
  // The draw itself compiles, so the wrapper is already loaded when the list of libraries is
  // walked below.
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  EXPECT_NE(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        const std::string name = info->dlpi_name;
        const std::string wrapper = "/libshaderc_shared.so.1";
        // The length test keeps the subtraction below from wrapping on short names, such as the
        // empty one of the main program. The slash in front makes the whole file name match, not
        // just its end.
        if (name.size() > wrapper.size() &&
            name.compare(name.size() - wrapper.size(), wrapper.size(), wrapper) == 0)
          printf("opened %s\n", std::filesystem::weakly_canonical(name).c_str());
        // Zero goes on to the next library; any other value would end the walk.
        return 0;
      },
      nullptr);
}

// A copy of an executable away from its build still finds the shaderc
// wrapper the build made (Debian's libshaderc.so.1 cannot be opened alone):
// in lib/ or ../lib/ beside it, in its own folder, else in the build's lib/.
TEST_F(VsgenModule, ACopyOfTheProgramElsewhereFindsTheBuildsShaderc) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path built = fs::path(QM_BUILD_DIR) / "lib" / "libshaderc_shared.so.1";
  // A hard link where it can be, else a copy: the loader sees the path.
  auto place = [](const fs::path& from, const fs::path& to) {
    // Each call overwrites ec, so only the last result counts: a folder that could not be made
    // shows as a failed copy. ASSERT_FALSE leaves just this lambda, and the row still runs its
    // child.
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, ec);
    ASSERT_FALSE(ec) << to << ": " << ec.message();
  };
  // The first two rows expect the build's own wrapper, the third the one in lib/ beside the copy,
  // the fourth the one in the copy's own folder.
  struct Row {
    const char* where;   // the program: in the build, or copied into a folder of its own
    const char* beside;  // the folder, inside that one, given a copy of the wrapper; or none
  } rows[] = {{"build", nullptr}, {"copy", nullptr}, {"copy", "lib"}, {"copy", "."}};
  for (const Row& row : rows) {
    const std::string what = std::string(row.where) + " " + (row.beside ? row.beside : "-");
    qmtest::TempDir dir("vsgen-copy");
    // The child prints the path with symbolic links resolved, so the expected path has to start
    // from a resolved folder too.
    const fs::path folder = fs::canonical(dir.path());
    fs::path exe = self, from = built;
    if (std::string(row.where) == "copy") {
      exe = folder / self.filename();
      place(self, exe);
    }
    if (row.beside) {
      // For the row "." this turns folder/./libshaderc_shared.so.1 into
      // folder/libshaderc_shared.so.1, the form that the child prints.
      from = (folder / row.beside / built.filename()).lexically_normal();
      place(built, from);
    }
    qmtest::ChildCommand c =
        qmtest::own_test_command("VsgenModule.DISABLED_ShaderCompilesInACopyOfTheProgram", {});
    // The command is made for this program; putting another path here runs the copy instead, with
    // the same arguments.
    c.args[0] = exe.string();
    qmtest::ChildResult r = qmtest::run_own_test(c);
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.output;
    // The exit code alone is not enough, since a child that skipped its test also ends with 0. The
    // line proves that it compiled with the expected wrapper.
    EXPECT_TRUE(qmtest::has_line(r.output, "opened " + from.string())) << what << "\n" << r.output;
  }
}

TEST_F(VsgenModule, NoVsgenOpensNothingAndSaysNothing) {
  static const char* const kFake[] = {FAKE_SHADERC, nullptr};
  // A library that could be opened is named on purpose, so that its absence below is due to the
  // switch.
  vsgen_set_shaderc_names_for_tests(kFake);
  setenv("ZUM_VK_NO_VSGEN", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // RTLD_NOLOAD gives a handle only for a library already in the process. The check needs a
  // process where no earlier test opened this one; fake_mode, used further down, keeps the handle
  // it takes.
  EXPECT_EQ(dlopen(FAKE_SHADERC, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

#endif  // QM_VSGEN_THREADS_ONLY

// The fake library's compiles fail as asked; its compiler count limit starves
// the background threads.
void fake_mode(int mode, int compiler_limit) {
  // Opening the same path again gives the same loaded library, so the mode set here is the one the
  // module meets. The handle is kept, which also keeps the library and its mode in memory.
  void* lib = dlopen(FAKE_SHADERC, RTLD_NOW);
  ASSERT_NE(lib, nullptr);
  auto set = reinterpret_cast<void (*)(int, int)>(dlsym(lib, "fake_shaderc_set_mode"));
  set(mode, compiler_limit);
}

#ifndef QM_VSGEN_THREADS_ONLY
TEST_F(VsgenModule, FailedCompilesAreReportedAndNeverRetried) {
  static const char* const kFake[] = {FAKE_SHADERC, nullptr};
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  // Mode 0 gives a result that carries an error text, mode 1 no result at all; each has to end in
  // one line and one failed entry.
  struct Case {
    int mode;
    const char* line;
  };
  const Case cases[] = {
      {0, "vsgen: compile failed: pica_vs_gen.vert:1: error: made to fail\n"},
      {1, "vsgen: compile failed: (no result)\n"},
  };
  for (const Case& c : cases) {
    reset();
    vsgen_set_shaderc_names_for_tests(kFake);
    // A limit of 100 compilers is more than the test uses, so only the compile itself fails.
    fake_mode(c.mode, 100);
    const uint32_t before = failed();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(failed(), before + 1);
    ASSERT_EQ(vsgen_module_count(), 1);
    uint64_t key;
    const void* spirv;
    size_t size;
    // A failed entry counts in the table but has no SPIR-V to hand out, so the cache saver skips
    // it.
    EXPECT_EQ(vsgen_module_at(0, &key, &spirv, &size), 0);
  }
  // With ZUM_VK_TRACE the text follows the line.
  reset();
  vsgen_set_shaderc_names_for_tests(kFake);
  fake_mode(0, 100);
  setenv("ZUM_VK_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  vsgen_module_for_draw(device());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("made to fail\n#version 450\n"),
            std::string::npos);
}

#endif  // QM_VSGEN_THREADS_ONLY

// Without a thread able to compile, shaders fail at once instead of waiting
// for the rest of the run with their texts queued.
TEST_F(VsgenModule, WithoutCompileThreadsShadersFailInsteadOfWaiting) {
  static const char* const kFake[] = {FAKE_SHADERC, nullptr};
  struct Case {
    const char* what;
    // Has to cover every thread that the module starts, or one of them would run and the case
    // would test something else.
    int refused_starts;
    int compilers;  // the loader's one and those the threads may make
  };
  const Case cases[] = {
      {"no thread starts", 2, 100},
      {"no thread makes its compiler", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    vsgen_set_shaderc_names_for_tests(kFake);
    fake_mode(0, c.compilers);
    // Set after the reset and before the draw, so that it meets the starts which this case's first
    // draw brings about.
    g_gate.refused = c.refused_starts;
    const uint32_t before = failed();
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    // In the second case the threads do start and find out on their own that they have no
    // compiler, so the failure arrives some time after the draw.
    ASSERT_TRUE(qmtest::wait_for([] { return vsgen_pending_jobs_for_tests() == 0; }));
    // The entry fails (counted once); a later draw neither queues nor counts.
    ASSERT_TRUE(qmtest::wait_for([&] { return failed() == before + 1; }));
    // By now the module knows that nothing can compile, so a new shader fails within its own draw;
    // hence the checks without a wait.
    other_program();
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    EXPECT_EQ(vsgen_pending_jobs_for_tests(), 0);
    EXPECT_EQ(failed(), before + 2);
    // The first shader again: its failed entry answers, so neither count moves.
    load("mov o0, v0\nmov o1, v1\nend");
    EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
    EXPECT_EQ(failed(), before + 2);
    EXPECT_EQ(vsgen_module_count(), 2);
  }
  // Refusals that were not used up would otherwise hit the thread starts of a later test.
  g_gate.refused = 0;
}

#ifndef QM_VSGEN_THREADS_ONLY
TEST_F(VsgenModule, AFailedJobAllocationLeavesTheShaderPending) {
  // Stands for running out of memory when the job is made. The draw has to survive it and leave no
  // half-made job in the queue.
  vsgen_set_module_allocator_for_tests([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_EQ(vsgen_pending_jobs_for_tests(), 0);
  vsgen_set_module_allocator_for_tests(nullptr);
  // Memory is back, but the entry from the first draw is still found as pending, so the draw
  // neither queues a job nor adds a second entry.
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  EXPECT_EQ(vsgen_pending_jobs_for_tests(), 0);
  EXPECT_EQ(vsgen_module_count(), 1);
}

// ---------------------------------------------------------------------------
// Modules from the cache file, and the OpenGL text
// ---------------------------------------------------------------------------
TEST_F(VsgenModule, ModulesFromTheCacheMustBeSpirv) {
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  ASSERT_NE(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  uint64_t key;
  const void* spirv;
  size_t size;
  ASSERT_EQ(vsgen_module_at(0, &key, &spirv, &size), 1);
  // Copied because the reset below empties the table that the pointer belongs to.
  const std::vector<uint8_t> good(static_cast<const uint8_t*>(spirv),
                                  static_cast<const uint8_t*>(spirv) + size);
  reset();
  std::vector<uint8_t> no_magic = good;
  // Only the first byte changes, so the size stays right and the magic number alone can be the
  // reason for the refusal.
  no_magic[0] ^= 0xFF;
  struct Case {
    const char* what;
    const void* words;
    size_t size;
  };
  const Case refused[] = {
      {"no words", nullptr, 0},       {"size 0", good.data(), 0},
      {"size 6", good.data(), 6},     {"size not a multiple of 4", good.data(), good.size() - 1},
      {"no magic", no_magic.data(), no_magic.size()},
  };
  for (const Case& c : refused) {
    // The same key is used for each refusal and then for the good words. Had a refusal left an
    // entry behind, the later call would get that instead of a module.
    EXPECT_EQ(vsgen_module_for_key(device(), 77, c.words, c.size), VK_NULL_HANDLE) << c.what;
  }
  EXPECT_EQ(vsgen_module_count(), 0);
  const VkShaderModule m = vsgen_module_for_key(device(), 77, good.data(), good.size());
  ASSERT_NE(m, VK_NULL_HANDLE);
  // Known keys answer from the table, whatever is passed.
  EXPECT_EQ(vsgen_module_for_key(device(), 77, nullptr, 0), m);
  EXPECT_EQ(vsgen_module_count(), 1);
  ASSERT_EQ(vsgen_module_at(0, &key, &spirv, &size), 1);
  // The key is kept as it was passed in, not worked out from the words; 77 belongs to no shader
  // loaded here.
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(size, good.size());
}

#endif  // QM_VSGEN_THREADS_ONLY

// While a job is under way, words offered for its key are turned away and the entry stays with the
// job, whose module arrives once the gate opens.
TEST_F(VsgenModule, ThePendingEntryIsNotReplacedByTheCache) {
  open_gate(false);
  EXPECT_EQ(vsgen_module_for_draw(device()), VK_NULL_HANDLE);
  const uint32_t word = 0x07230203;
  EXPECT_EQ(vsgen_module_for_key(device(), vsgen_shader_key(), &word, 4), VK_NULL_HANDLE);
  open_gate(true);
  EXPECT_NE(wait_module(), VK_NULL_HANDLE);
}

#ifndef QM_VSGEN_THREADS_ONLY
TEST_F(VsgenModule, OpenGLGetsTheTextOnly) {
  setenv("ZUM_VSGEN_TRACE", "1", 1);
  const uint32_t before_compiled = compiled(), before_failed = failed();
  const char* text = nullptr;
  uint32_t length = 0;
  testing::internal::CaptureStderr();
  // The first argument becomes the body of the CLIP_Z macro, which lets the caller choose the
  // depth range. Success is 0, a shader that cannot be translated gives -1.
  ASSERT_EQ(vsgen_glsl_for_gl("(2.0 * (z) - (w))", &text, &length), 0);
  // Copied before the next call, which is given the same two variables.
  const std::string gl(text, length);
  EXPECT_EQ(gl.find("#version 330 core\n#define CLIP_Z(z, w) (2.0 * (z) - (w))\n"), 0u);
  // The length leaves out the terminator, and no null character stands inside the text.
  EXPECT_EQ(strlen(text), length);
  PicaRegisterFile[0x2BA] = 5000;
  EXPECT_EQ(vsgen_glsl_for_gl("(z)", &text, &length), -1);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find(" structured (OpenGL)\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" not generated (OpenGL)\n"), std::string::npos) << lines;
  EXPECT_EQ(compiled(), before_compiled);
  // Unlike a draw, a failed translation for OpenGL is not counted and leaves no entry in the
  // table.
  EXPECT_EQ(failed(), before_failed);
  EXPECT_EQ(vsgen_module_count(), 0);
}

#endif  // QM_VSGEN_THREADS_ONLY

// The cache saver reads the table while the threads fill it.
TEST_F(VsgenModule, TheTableIsReadWhileTheThreadsFillIt) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Entries are only added during this test, so every index below this count stays valid;
      // those added meanwhile are seen in the next round.
      const int n = vsgen_module_count();
      for (int i = 0; i < n; ++i) {
        uint64_t key;
        const void* spirv;
        size_t size;
        // Pending entries answer 0 and are passed over, so the size is looked at only when the
        // call has set it.
        if (vsgen_module_at(i, &key, &spirv, &size)) {
          ASSERT_EQ(size % 4, 0u);
        }
      }
    }
  });
  // Four programs that differ in one constant register give four keys. They are queued without
  // waiting, so that the threads fill the table while the reader walks it.
  for (int k = 0; k < 4; ++k) {
    load("mov o0, v0\nmov o1, c" + std::to_string(k) + "\nend");
    vsgen_module_for_draw(device());
  }
  for (int k = 0; k < 4; ++k) {
    load("mov o0, v0\nmov o1, c" + std::to_string(k) + "\nend");
    // Not an ASSERT: returning here would destroy a reader thread that was not joined, and that
    // ends the whole program.
    EXPECT_NE(wait_module(), VK_NULL_HANDLE) << k;
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(vsgen_module_count(), 4);
}

}  // namespace
