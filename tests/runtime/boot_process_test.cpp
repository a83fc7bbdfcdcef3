// The game executable boots a built test dump as far as the missing native
// code, and refuses damaged dumps cleanly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/runtime/dump_test_util.h"
#include "tests/support/child.h"

namespace {

// The exit code starts at -1, which neither test here expects, so an unfilled result cannot pass
// for a finished run.
struct ChildRun {
  int exit_code = -1;
  std::string err;  // what it printed
};

// Runs a program in a folder and collects what it printed.
ChildRun run_in(const std::string& cwd, std::vector<std::string> args) {
  qmtest::ChildCommand cmd;
  cmd.args = std::move(args);
  cmd.cwd = cwd;
  // The SDL dummy drivers let the game start on a machine with no display or sound device.
  cmd.env = {{"ZUM_NO_MESSAGE_BOX", "1"},
             {"ZUM_LOG_UNBUFFERED", "1"},
             {"SDL_VIDEODRIVER", "dummy"},
             {"SDL_AUDIODRIVER", "dummy"}};
  qmtest::ChildResult res = qmtest::run_child(cmd);
  return {res.exit_code, res.output};
}

bool exited_with(const ChildRun& r, int code) { return r.exit_code == code; }

// QM_TEST_BIN runs the same tests against another build of the executable
// (the AddressSanitizer one).
std::string quillmere_bin() {
  const char* other = getenv("QM_TEST_BIN");
  // A variable that is set but empty counts as not set.
  return other && *other ? other : QM_BIN;
}

// Starts the game on a dump with a module path in a folder that is never created. A good dump
// therefore gets as far as loading native code and stops there, which gives the tests a fixed end
// point without any recompiled code.
ChildRun play(const TempDir& dir, const std::string& dump) {
  // A settings path inside the test's folder keeps the mods folders there too.
  return run_in(dir.path(),
                {quillmere_bin(), "--play", "--dump", dump, "--module",
                 dir.file("missing/libqm_aot.so"), "--settings", dir.file("user/qm/settings.ini")});
}

TEST(BootProcess, BootsAFixtureUpToTheMissingNativeCode) {
  struct Form {
    const char* name;
    std::vector<std::string> options;
  } forms[] = {
      {"NCSD", {}},
      {"bare NCCH, compressed code", {"--ncch", "--compress-code"}},
      {"Z3DS", {"--compress-code", "--z3ds", "65536"}},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    // The dump is made by the separate mkdump program, with each form's options added at the end.
    // A failure there ends the test before the game is run.
    std::vector<std::string> mk = {MKDUMP_BIN, "--out", dir.file("game.3ds"), "--code-size",
                                   "300000"};
    mk.insert(mk.end(), f.options.begin(), f.options.end());
    ChildRun built = run_in(dir.path(), mk);
    ASSERT_TRUE(exited_with(built, 0)) << built.err;

    ChildRun r = play(dir, dir.file("game.3ds"));
    // Exit code 1 is expected for good and for damaged dumps alike, so the printed lines have to
    // show how far the boot came: code loaded, game recognised, module not found.
    EXPECT_TRUE(exited_with(r, 1)) << "exit " << r.exit_code << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.err.find("native: .code 300000 bytes at 00100000")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("game: CTR-P-AQME (USA), program 00040000000a7200"))
        << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("native: no recompiled code at " + dir.file("missing/libqm_aot.so") +
                         ": build it in the launcher (Native code)"))
        << r.err;
  }
}

TEST(BootProcess, RefusesDamagedDumpsWithoutACrash) {
  struct Case {
    const char* name;
    // Works on the finished image, so the headers still describe the undamaged dump unless the
    // change touches them.
    std::function<void(mkdump::Bytes&, const mkdump::Layout&)> damage;
    bool compress;
    const char* message;  // %s: the dump's path
  } cases[] = {
      {"truncated .code", [](mkdump::Bytes& b, const mkdump::Layout& l) { b.resize(l.code + 100); },
       false, "native: %s is damaged or truncated"},
      {"damaged compressed .code footer",
       [](mkdump::Bytes& b, const mkdump::Layout& l) {
         // Claims that the code grows by almost 2 GiB, far beyond the 32 MiB the boot accepts.
         uint32_t huge = 0x7FFFFFFF;
         memcpy(&b[l.code + l.code_stored_size - 4], &huge, 4);
       },
       true, "native: %s is damaged or truncated"},
      {"damaged Z3DS",
       [](mkdump::Bytes& b, const mkdump::Layout&) {
         // The image is wrapped first so that the damage hits the container's table. The message
         // then starts with "dump:", since the file is refused while it is being opened.
         b = mkdump::z3ds_wrap(b, 65536);
         b[b.size() - 12] ^= 0xFF;  // the last table entry's sizes
       },
       false, "dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?"},
      {"no RomFS", [](mkdump::Bytes& b, const mkdump::Layout& l) { b[l.romfs] = 'X'; }, false,
       "native: no RomFS in the dump"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    mkdump::Recipe recipe;
    recipe.code = mkdump::pattern(100000, 4);
    recipe.romfs_level3 = mkdump::pattern(5000, 5);
    recipe.compress_code = c.compress;
    mkdump::Layout lay;
    mkdump::Bytes image = build_or_die(recipe, &lay);
    c.damage(image, lay);
    std::string path = dir.put("bad.3ds", image);
    ChildRun r = play(dir, path);
    EXPECT_TRUE(exited_with(r, 1)) << "exit " << r.exit_code << "\n" << r.err;
    std::string want = c.message;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_NE(std::string::npos, r.err.find(want)) << r.err;
    // This line would mean that the boot had accepted the damaged dump and gone on to the native
    // code.
    EXPECT_EQ(std::string::npos, r.err.find("no recompiled code")) << r.err;
  }
}

}  // namespace
