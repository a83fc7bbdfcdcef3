// The native-code build end to end against stand-ins for curl, Python and
// the recompiler, and the build thread, module record and direct-start script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/mkdump/mkdump.h"

namespace fs = std::filesystem;

namespace {

using QM::launcher_mutex;
using QM::launcher_state;

// curl: copies fake://<name> from $FAKE_SRC and notes the call.
const char* kFakeCurl = R"(#!/bin/sh
out=; for a; do [ "$prev" = -o ] && out=$a; prev=$a; url=$a; done
echo "curl ${url#fake://}" >> "$FAKE_DIR/calls"
cp "$FAKE_SRC/${url#fake://}" "$out" 2>/dev/null || { echo "curl: (22) not found" >&2; exit 22; }
)";

// python3 and python: the probe answers $FAKE_PROBE; a script is run by sh.
const char* kFakePython = R"(#!/bin/sh
if [ "$1" = -I ] && [ "$2" = -c ]; then exit "${FAKE_PROBE:-0}"; fi
echo "python $0" >> "$FAKE_DIR/calls"
shift 2; script=$1; shift
exec /bin/sh "$script" "$@"
)";

// The recompiler: kit set-up, or a build that writes the module and its
// record, behaving as $FAKE_RECOMP says.
const char* kFakeRecompiler = R"(
if [ "$1" = --setup-kit ]; then
  echo "setup-kit $*" >> "$FAKE_DIR/calls"
  mkdir -p "$2/zig" "$2/site/capstone" && : > "$2/zig/zig"
  exit 0
fi
echo "recomp $*" > "$FAKE_DIR/recomp-args"
while [ $# -gt 0 ]; do
  case $1 in --dump) dump=$2;; --user) user=$2;; esac; shift
done
case $dump in *recomp-image-start.cci) cp "$dump" "$FAKE_DIR/image-copy";; esac
echo "@step 1 5 Reading the game"
case $FAKE_RECOMP in
  fail) echo "@error The code could not be translated."; exit 1;;
  crash) exit 9;;
  hang) echo waiting; : > "$FAKE_DIR/hanging"; exec sleep 60;;
  workers)
    # A worker of its own that holds the output pipe as long as it runs.
    sleep 600 & echo $! > "$FAKE_DIR/worker"
    echo waiting; : > "$FAKE_DIR/hanging"; wait;;
esac
echo "@progress 1 2"
mkdir -p "$user/qm/recomp"
: > "$user/qm/recomp/libqm_aot.so"
printf '{"runtime_sha256": "%s", "built": "today", "program_id": "%s"}\n' \
  "$FAKE_DIGEST" "${FAKE_PROGRAM:-00040000000A7200}" > "$user/qm/recomp/module.json"
)";

void WriteScript(const std::string& path, const std::string& text) {
  qmtest::write_file(path, text);
  chmod(path.c_str(), 0755);
}

class NativeBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replaces the whole state so that nothing carries over from an earlier test. Assigning over a
    // std::thread that is still joinable ends the program, which is why TearDown joins the build
    // thread.
    launcher_state = QM::LauncherState();
    user = fs::path(dir.path()) / "user";
    launcher_state.user_folder_path = user;
    fs::create_directories(user / "qm");
    // Region 0 goes with the "core" entry list and is called the USA release in the status text;
    // the tests switch to region 2 for Japan.
    native_game_region.store(0);
    fake = dir.file("fake");
    src = dir.file("src");
    fs::create_directories(fake + "/bin");
    fs::create_directories(src + "/pyroot/cpython/bin");
    fs::create_directories(dir.file("scripts/tools/qm/recomp"));
    WriteScript(fake + "/bin/curl", kFakeCurl);
    WriteScript(fake + "/bin/python3", kFakePython);
    WriteScript(fake + "/bin/python", kFakePython);
    WriteScript(src + "/pyroot/cpython/bin/python3", kFakePython);
    qmtest::write_file(dir.file("scripts/tools/qm/recomp/build_module.py"), kFakeRecompiler);
    // Must run after the packed python3 is written and before its digest is taken below. The
    // archive's top folder is cpython, yet the kit is expected to hold the program at
    // python/bin/python3.
    ASSERT_EQ(
        system(("tar -czf '" + src + "/python.tar.gz' -C '" + src + "/pyroot' cpython").c_str()),
        0);
    qmtest::write_file(src + "/zig.tar.xz", std::string(3 << 20, 'z'));
    qmtest::write_file(src + "/capstone.whl", "wheel");
    // Name, address, digest, size and file name of each download. The digests are computed here
    // from the files as they are now, so a test that changes a source file afterwards gets a
    // mismatch. The wheel's size 5 is the length of "wheel".
    rows = {
        {"Python 3.12", "fake://python.tar.gz", Digest(src + "/python.tar.gz"), 0, "python.tar.gz"},
        {"Zig 0.15.2", "fake://zig.tar.xz", Digest(src + "/zig.tar.xz"), 3 << 20, "zig.tar.xz"},
        {"capstone 5.0.9", "fake://capstone.whl", Digest(src + "/capstone.whl"), 5,
         "capstone.whl"}};
    QM::SetKitDownloadsForTests(rows);
    old_path = getenv("PATH");
    setenv("PATH", (fake + "/bin:" + old_path).c_str(), 1);
    setenv("QM_RECOMP_SCRIPTS", dir.file("scripts").c_str(), 1);
    setenv("QM_BUILD_JOBS", "3", 1);
    setenv("FAKE_DIR", fake.c_str(), 1);
    setenv("FAKE_SRC", src.c_str(), 1);
    setenv("FAKE_DIGEST", QM::kRuntimeDigest, 1);
    setenv("FAKE_PROBE", "0", 1);
    unsetenv("FAKE_RECOMP");
    unsetenv("FAKE_PROGRAM");
    // The quote in the name makes the direct-start script prove its quoting; the script is
    // expected in the same prog folder.
    setenv("APPIMAGE", dir.file("prog/quill'mere.AppImage").c_str(), 1);
    fs::create_directories(dir.file("prog"));
    game = Game("game.3ds", mkdump::Recipe{});
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    for (const char* v : {"QM_RECOMP_SCRIPTS", "QM_BUILD_JOBS", "FAKE_DIR", "FAKE_SRC",
                          "FAKE_DIGEST", "FAKE_PROBE", "FAKE_RECOMP", "FAKE_PROGRAM", "APPIMAGE"}) {
      unsetenv(v);
    }
    QM::SetKitDownloadsForTests({});
    if (launcher_state.build_thread.joinable()) launcher_state.build_thread.join();
  }
  static std::string Digest(const std::string& path) { return QM::FileSha256Hex(path); }
  // Takes the recipe by value so that it can fill in the code. A failure is reported with EXPECT,
  // since gtest's ASSERT macros need a function that returns void.
  std::string Game(const std::string& name, mkdump::Recipe r) {
    r.code = mkdump::pattern(0x1000, 2);
    std::string path = dir.file(name);
    std::string why;
    EXPECT_TRUE(mkdump::write_dump(r, path, nullptr, &why)) << why;
    return path;
  }
  // Returns the calls noted since the last time and clears them, so a second call in a row does
  // not see the same lines again. Tests also use it just to drop what an earlier build noted.
  std::string Calls() {
    std::string c = qmtest::read_file(fake + "/calls");
    fs::remove(fake + "/calls");
    return c;
  }
  std::string RecompArgs() { return qmtest::read_file(fake + "/recomp-args"); }
  // The log grows from build to build, so tests either search it for a line or cut off the part
  // that was there before.
  std::string Log() { return qmtest::read_file(QM::BuildLogPath().string()); }
  fs::path Kit() { return QM::KitFolder(); }
  // Runs a build on its own thread, waits for the recompiler to hang (as
  // mode says), cancels it as the Cancel button does, and waits a generous
  // while for the build to end.
  std::string CancelDuringRecompiler(const std::function<std::string()>& build,
                                     const char* mode = "hang") {
    // Set before the thread starts, because changing the environment while another thread reads it
    // is a data race, and the recompiler has to inherit the value.
    setenv("FAKE_RECOMP", mode, 1);
    std::string result = "not run";
    std::atomic<bool> done{false};
    std::thread t([&] {
      result = build();
      done = true;
    });
    bool direct = false;
    // EXPECT rather than ASSERT, so that a timeout still reaches the cancel and the join below.
    // Leaving the function with the thread joinable would end the whole test program.
    EXPECT_TRUE(qmtest::wait_for(
        [&] {
          // The build runs on another thread and changes build_child as its tools come and go, so
          // the pid is read under the mutex.
          std::lock_guard<std::mutex> lock(launcher_mutex);
          return launcher_state.build_child.pid > 0 && fs::exists(fake + "/hanging");
        },
        20000));
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      // A build called directly runs without the build thread's flag.
      direct = !launcher_state.build_running;
      launcher_state.build_running = true;
    }
    QM::CancelBuild();
    if (!qmtest::wait_for([&] { return done.load(); }, 20000)) {
      ADD_FAILURE() << "the build did not end after the cancel";
      // Lets the build go on, so that the test can end.
      if (int worker = WorkerPid(); worker > 0) kill(worker, SIGKILL);
    }
    // The join has to come before result is read and before the environment is changed again, as
    // the build thread uses both.
    t.join();
    // Takes back the flag set above for a build called directly. A build begun by StartBuild
    // clears its own flag, and the tests wait for that.
    if (direct) {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.build_running = false;
    }
    unsetenv("FAKE_RECOMP");
    return result;
  }
  // The stand-in recompiler's worker, -1 when it started none.
  int WorkerPid() {
    std::string text = qmtest::read_file(fake + "/worker");
    // Callers must check for a value above 0 before they pass this to kill(), where -1 means every
    // process the caller may signal.
    return text.empty() ? -1 : atoi(text.c_str());
  }

  qmtest::TempDir dir{"nativebuild"};
  fs::path user;
  std::string fake, src, old_path, game;
  std::vector<QM::KitDownload> rows;
};

TEST_F(NativeBuildTest, RecompilerFolderIsFoundOrTheBuildSaysItIsMissing) {
  EXPECT_EQ(QM::FindRecompilerScript(),
            fs::weakly_canonical(dir.file("scripts/tools/qm/recomp/build_module.py")));
  // An empty value and a folder that does not exist both give an empty path: with the variable
  // set, the lookup does not fall back to another place.
  for (const char* value : {"", "/nonexistent-qm-folder"}) {
    setenv("QM_RECOMP_SCRIPTS", value, 1);
    EXPECT_EQ(QM::FindRecompilerScript(), fs::path()) << value;
  }
  EXPECT_EQ(QM::Build(game, false),
            "The recompiler is missing from this installation (the recomp folder).");
  // Only the failure line: the header comes after the lookup.
  EXPECT_EQ(Log(),
            "\n=== failed: The recompiler is missing from this installation (the recomp "
            "folder).\n");
}

TEST_F(NativeBuildTest, FirstBuildWithSystemPythonSetsUpTheKitAndRuns) {
  EXPECT_EQ(QM::Build(game, false), "");
  EXPECT_EQ(Calls(), "curl zig.tar.xz\ncurl capstone.whl\npython " + fake +
                         "/bin/python3\nsetup-kit " + "--setup-kit " + Kit().string() +
                         " --zig-archive " + Kit().string() + "/downloads/zig.tar.xz --wheel " +
                         Kit().string() + "/downloads/capstone.whl\n" + "python " + fake +
                         "/bin/python3\n");
  // For a system Python the kit records the bare command name, not the path that PATH led to.
  EXPECT_EQ(qmtest::read_file((Kit() / "kit.json").string()),
            "{\n \"kit\": 2,\n \"python\": \"python3\"\n}\n");
  EXPECT_FALSE(fs::exists(Kit() / "downloads"));
  std::string script = fs::weakly_canonical(dir.file("scripts/tools/qm/recomp/build_module.py"));
  // The 3 comes from QM_BUILD_JOBS. The line ends after the version: a PC build passes no
  // --target, and without entry lists there is no --extra.
  EXPECT_EQ(RecompArgs(), "recomp --dump " + game + " --user " + user.string() + " --kit " +
                              Kit().string() + " --jobs 3 --port-version 0.1.1\n");
  std::string log = Log();
  EXPECT_EQ(log.rfind("\n=== Quillmere 0.1.1: the native code from " + game + "\n", 0), 0u);
  EXPECT_NE(log.find("\n> python3 -I -B " + script + " --dump " + game), std::string::npos);
  EXPECT_NE(log.find("@step 1 5 Reading the game\n(exit 0)\n\n=== done\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("@progress"), std::string::npos);
  EXPECT_TRUE(fs::exists(user / "qm/recomp/libqm_aot.so"));

  // A ready kit goes straight to the recompiler.
  EXPECT_EQ(QM::Build(game, true), "");
  EXPECT_EQ(Calls(), "python " + fake + "/bin/python3\n");
  // The same kit serves both targets; passing true adds just the --target option.
  EXPECT_NE(RecompArgs().find("--port-version 0.1.1 --target android-arm64\n"), std::string::npos);
}

TEST_F(NativeBuildTest, WithoutSystemPythonThePythonDownloadIsUnpackedAndUsed) {
  setenv("FAKE_PROBE", "1", 1);
  EXPECT_EQ(QM::Build(game, false), "");
  std::string python = (Kit() / "python/bin/python3").string();
  // Python comes first because the kit set-up already runs with it. The comparison stops after the
  // first python line, so the set-up arguments are left to the test before.
  EXPECT_EQ(
      Calls().rfind(
          "curl python.tar.gz\ncurl zig.tar.xz\ncurl capstone.whl\npython " + python + "\n", 0),
      0u);
  EXPECT_EQ(qmtest::read_file((Kit() / "kit.json").string()),
            "{\n \"kit\": 2,\n \"python\": \"" + python + "\"\n}\n");
  EXPECT_NE(Log().find("\n> tar -xf "), std::string::npos);
}

TEST_F(NativeBuildTest, KitIsSetUpAgainWhenAPieceIsMissingReusingGoodDownloads) {
  ASSERT_EQ(QM::Build(game, false), "");
  Calls();
  // kit.json is still there, so this shows that the record alone does not make a kit ready: its
  // pieces must exist too.
  fs::remove(Kit() / "zig/zig");
  // One download already there and right, one there but wrong.
  fs::create_directories(Kit() / "downloads");
  fs::copy_file(src + "/zig.tar.xz", Kit() / "downloads/zig.tar.xz");
  qmtest::write_file((Kit() / "downloads/capstone.whl").string(), "damaged");
  EXPECT_EQ(QM::Build(game, false), "");
  // The python line directly after the capstone fetch shows that the Zig archive was reused: its
  // digest matched, while the damaged wheel was replaced.
  EXPECT_EQ(Calls().rfind("curl capstone.whl\npython", 0), 0u);
  EXPECT_TRUE(fs::exists(Kit() / "zig/zig"));
}

TEST_F(NativeBuildTest, DownloadFailuresEndTheBuild) {
  // A fresh download whose digest is wrong is removed.
  qmtest::write_file(src + "/capstone.whl", "another wheel");
  // The message quotes the first 16 digits of the digest that was found, not of the one the table
  // asked for.
  std::string found = Digest(src + "/capstone.whl");
  std::string want = "The capstone 5.0.9 download is not the expected file (SHA-256 " +
                     found.substr(0, 16) + "...).";
  EXPECT_EQ(QM::Build(game, false), want);
  EXPECT_FALSE(fs::exists(Kit() / "downloads/capstone.whl"));
  EXPECT_NE(Log().find("\n=== failed: " + want + "\n"), std::string::npos);

  qmtest::write_file(src + "/capstone.whl", "wheel");
  // The failed build had already fetched a good Zig archive. Without removing it, the next build
  // would reuse it and not reach the missing source file.
  fs::remove_all(Kit() / "downloads");
  fs::remove(src + "/zig.tar.xz");
  EXPECT_EQ(QM::Build(game, false),
            "The Zig 0.15.2 download failed. Check the internet connection.");
  EXPECT_NE(Log().find("curl: (22) not found\n(exit 22)\n"), std::string::npos);
  // The record is not written by a failed set-up, so a later build does not take the half-made kit
  // for a ready one.
  EXPECT_FALSE(fs::exists(Kit() / "kit.json"));
}

TEST_F(NativeBuildTest, RowsWithoutADigestAreNeverDownloaded) {
  const std::string by_hand = "): put a ready build kit in " + Kit().string() +
                              " (kit.json, zig/zig and site/capstone) and build again.";
  const std::string cannot =
      "This build cannot set up its build tools by itself (it has no checked download of ";
  struct Case {
    // Indexes into rows: 0 is Python, 1 Zig, 2 capstone. The refusal names the missing ones in
    // that order, joined as "A", "A and B" or "A, B and C".
    std::vector<int> without_digest;
    const char* probe;  // the system Python's answer
    std::string result;
  } cases[] = {
      {{1}, "0", cannot + "Zig 0.15.2" + by_hand},
      {{1, 2}, "0", cannot + "Zig 0.15.2 and capstone 5.0.9" + by_hand},
      {{0, 1, 2}, "1", cannot + "Python 3.12, Zig 0.15.2 and capstone 5.0.9" + by_hand},
      // A system Python stands in for the row that has none.
      {{0}, "0", ""},
  };
  for (const Case& c : cases) {
    std::vector<QM::KitDownload> table = rows;
    for (int i : c.without_digest) table[i].sha256.clear();
    QM::SetKitDownloadsForTests(table);
    setenv("FAKE_PROBE", c.probe, 1);
    // Without this a kit left by an earlier case would count as ready and the table would not be
    // looked at.
    fs::remove_all(Kit());
    // A refusal is the same the next time: it is not remembered anywhere.
    for (int attempt = 0; attempt < (c.result.empty() ? 1 : 2); ++attempt) {
      EXPECT_EQ(QM::Build(game, false), c.result) << c.without_digest.size();
      std::string calls = Calls();
      // Nothing fetched: a file that can never be checked is never fetched.
      EXPECT_EQ(calls.find("curl") == std::string::npos, !c.result.empty()) << calls;
    }
    if (!c.result.empty()) {
      EXPECT_NE(Log().rfind("\n=== failed: " + c.result + "\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(Kit() / "downloads"));
    }
  }

  // What the sentence asks for: a kit made by hand is used as it is.
  fs::create_directories(Kit() / "zig");
  fs::create_directories(Kit() / "site/capstone");
  qmtest::write_file((Kit() / "zig/zig").string(), "");
  // Written on one line, while the build writes its record indented: the reader must not depend on
  // the layout.
  qmtest::write_file((Kit() / "kit.json").string(), "{\"kit\": 2, \"python\": \"python3\"}");
  EXPECT_EQ(QM::Build(game, false), "");
  EXPECT_EQ(Calls(), "python " + fake + "/bin/python3\n");
}

TEST_F(NativeBuildTest, RecompilerFailuresGiveItsErrorOrTheGeneralMessage) {
  // Sets up the kit first, so that the failures below come from the recompiler and not from the
  // set-up.
  ASSERT_EQ(QM::Build(game, false), "");
  setenv("FAKE_RECOMP", "fail", 1);
  EXPECT_EQ(QM::Build(game, false), "The code could not be translated.");
  // This run ends with status 9 and prints no "@error" line, so there is no text of its own to
  // show and the general message takes its place.
  setenv("FAKE_RECOMP", "crash", 1);
  std::string general = "The recompiler stopped with an error: see user/qm/recomp-build.log.";
  EXPECT_EQ(QM::Build(game, false), general);
  EXPECT_NE(Log().find("(exit 9)\n\n=== failed: " + general + "\n"), std::string::npos);
}

TEST_F(NativeBuildTest, CancelDuringTheRecompilerLogsNoFailure) {
  ASSERT_EQ(QM::Build(game, false), "");
  std::string before = Log();
  // A compressed game makes the build write a temporary image for the recompiler, which lets the
  // test check that a cancel removes it as well.
  std::string compressed = dir.file("game.zcci");
  std::string plain = qmtest::read_file(game);
  mkdump::write_file(compressed,
                     mkdump::z3ds_wrap(mkdump::Bytes(plain.begin(), plain.end()), 1 << 16));
  EXPECT_EQ(CancelDuringRecompiler([&] { return QM::Build(compressed, false); }), "Canceled.");
  std::string log = Log().substr(before.size());
  EXPECT_NE(log.find("(exit 143)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("=== failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(user / "qm/recomp-image-start.cci"));
}

// Whether a process runs; one that ended but was not reaped (its parent gone,
// nobody to reap it here) counts as ended.
bool Running(int pid) {
  std::string stat = qmtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The second field of stat is the command name in parentheses, which may hold spaces or
  // parentheses itself, hence the search for the last one. In "812 (sleep) S 1" it is at 10 and
  // the state letter at 12. A process that is gone gives no text and counts as ended.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The worker inherits the output pipe. Ending just the shell would leave the pipe open for as long
// as the worker sleeps, so the cancel has to reach the worker too.
TEST_F(NativeBuildTest, CancelEndsTheToolWithTheWorkersItStarted) {
  ASSERT_EQ(QM::Build(game, false), "");
  EXPECT_EQ(CancelDuringRecompiler([&] { return QM::Build(game, false); }, "workers"), "Canceled.");
  int worker = WorkerPid();
  ASSERT_GT(worker, 0);
  // The build may return a moment before the worker is gone, so its end is waited for instead of
  // checked once.
  EXPECT_TRUE(qmtest::wait_for([&] { return !Running(worker); }, 20000))
      << "the recompiler's worker still runs";
  if (Running(worker)) kill(worker, SIGKILL);
}

TEST_F(NativeBuildTest, CompressedGameFilesGiveTheRecompilerTheirStart) {
  ASSERT_EQ(QM::Build(game, false), "");
  std::string image = (user / "qm/recomp-image-start.cci").string();
  auto plain_of = [&](mkdump::Recipe r) {
    r.code = mkdump::pattern(0x1000, 2);
    mkdump::Bytes out;
    std::string why;
    EXPECT_TRUE(mkdump::build_dump(r, &out, nullptr, &why)) << why;
    return out;
  };
  // Reads a little-endian 32-bit value. The casts come before the shifts so that a high top byte
  // is not shifted into the sign of an int.
  auto le32 = [](const mkdump::Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
  };
  // The same game without the outer NCSD container: its header then lies at offset 0 instead of at
  // the partition's offset.
  mkdump::Recipe ncch;
  ncch.ncsd = false;
  for (const mkdump::Recipe& r : {mkdump::Recipe{}, ncch}) {
    mkdump::Bytes plain = plain_of(r);
    uint64_t base = r.ncsd ? r.ncsd_partition_offset : 0;
    // The start has to reach the end of the ExeFS, whose offset and size are given in units of 512
    // bytes, and is at least 0xA00 bytes. Offset 5 and size 3 give 8 * 512 = 4096; a sum of 5 or
    // less gives 2560. The sum is made in 64 bits so that it cannot wrap.
    uint64_t need =
        base + std::max<uint64_t>(
                   0xA00, (uint64_t(le32(plain, base + 0x1A0)) + le32(plain, base + 0x1A4)) * 512);
    // The dump has to be longer than the part needed, or the comparison below could not tell the
    // start from the whole file.
    ASSERT_LT(need, plain.size());
    mkdump::write_file(dir.file("c.zcci"), mkdump::z3ds_wrap(plain, 1 << 16));
    EXPECT_EQ(QM::Build(dir.file("c.zcci"), false), "");
    EXPECT_NE(RecompArgs().find("--dump " + image + " "), std::string::npos);
    EXPECT_EQ(qmtest::read_file(fake + "/image-copy"),
              std::string(plain.begin(), plain.begin() + long(need)));
    EXPECT_FALSE(fs::exists(image));
    // A copy left here would spoil the check further down that a refused file does not reach the
    // recompiler.
    fs::remove(fake + "/image-copy");
  }

  // An ExeFS reaching past the end, and a file that holds no game.
  mkdump::Bytes damaged = plain_of(ncch);
  // The top byte of the little-endian offset at 0x1A0. Setting it to 1 puts the ExeFS at 0x1000000
  // units of 512 bytes or more, that is 8 GiB into a small file.
  damaged[0x1A3] = 0x01;
  mkdump::write_file(dir.file("d.zcci"), mkdump::z3ds_wrap(damaged, 1 << 16));
  EXPECT_EQ(QM::Build(dir.file("d.zcci"), false), "The compressed game file is damaged.");
  mkdump::write_file(dir.file("z.zcci"), mkdump::z3ds_wrap(mkdump::Bytes(0x4000, 0), 1 << 16));
  EXPECT_EQ(QM::Build(dir.file("z.zcci"), false), "The compressed file is not a 3DS game.");
  EXPECT_FALSE(fs::exists(fake + "/image-copy"));
  // A file the reader cannot open goes to the recompiler as it is.
  EXPECT_EQ(QM::Build(dir.file("nothing.3ds"), false), "");
  EXPECT_NE(RecompArgs().find("--dump " + dir.file("nothing.3ds") + " "), std::string::npos);
}

TEST_F(NativeBuildTest, ExtraEntryListsFollowTheRegionAndJobsFallBack) {
  ASSERT_EQ(QM::Build(game, false), "");
  fs::path qm = user / "qm";
  // The first two are real lists for two regions. The last two have the right beginning but not
  // the "-native.txt" ending and must be left out.
  for (const char* name :
       {"recomp-jit-entries-core-native.txt", "recomp-jit-entries-japan-native.txt",
        "recomp-jit-entries-core.dat", "recomp-jit-entries-core"}) {
    qmtest::write_file((qm / name).string(), "0x100000\n");
  }
  EXPECT_EQ(QM::Build(game, false), "");
  EXPECT_NE(
      RecompArgs().find(" --extra " + (qm / "recomp-jit-entries-core-native.txt").string() + "\n"),
      std::string::npos);
  EXPECT_EQ(RecompArgs().find("japan"), std::string::npos);
  EXPECT_EQ(RecompArgs().find(".dat"), std::string::npos);
  // The region is read anew for each build: the list changes from core to japan with no other
  // change.
  native_game_region.store(2);
  EXPECT_EQ(QM::Build(game, false), "");
  EXPECT_NE(
      RecompArgs().find(" --extra " + (qm / "recomp-jit-entries-japan-native.txt").string() + "\n"),
      std::string::npos);
  EXPECT_EQ(RecompArgs().find("core"), std::string::npos);

  // hardware_concurrency() may return 0 when the count is unknown, so at least one job is
  // expected.
  std::string hw = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  // Zero, a negative number, a word and a number with something after it are all refused as a
  // whole: "4x" does not count as 4.
  for (const char* jobs : {"0", "-2", "many", "4x"}) {
    setenv("QM_BUILD_JOBS", jobs, 1);
    EXPECT_EQ(QM::Build(game, false), "");
    EXPECT_NE(RecompArgs().find(" --jobs " + hw + " "), std::string::npos) << jobs;
  }
}

// ---------------------------------------------------------------------------
// Build thread, module record, direct-start script
// ---------------------------------------------------------------------------

struct StateCopy {
  int32_t native_state;
  std::string status;
  std::string android_status;
  std::string script;
  bool running;
};

// Takes a snapshot under the mutex, so tests can look at the state while the build thread changes
// it. The returned value is built before the lock is released.
StateCopy Copy() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  const QM::LauncherState& s = launcher_state;
  return {s.native_state, s.build_status, s.android_status, s.direct_script, s.build_running};
}

// Adds the game path to the state, since StartBuild is told just the target and not the file.
class BuildThreadTest : public NativeBuildTest {
 protected:
  void SetUp() override {
    NativeBuildTest::SetUp();
    launcher_state.game_path = game;
  }
  void WaitForBuild() {
    if (launcher_state.build_thread.joinable()) launcher_state.build_thread.join();
  }
  // Writes a module and its record by hand, without a build. The extra text goes right after the
  // digest, so it must be empty or begin with a comma.
  void Module(const std::string& digest, const std::string& extra) {
    fs::create_directories(user / "qm/recomp");
    qmtest::write_file((user / "qm/recomp/libqm_aot.so").string(), "");
    qmtest::write_file((user / "qm/recomp/module.json").string(),
                       "{\"runtime_sha256\": \"" + digest + "\"" + extra + "}");
  }
  std::string Script() { return dir.file("prog/quillmere-direct.sh"); }
};

TEST(DirectScript, QuotesTheProgramName) {
  EXPECT_EQ(QM::DirectScriptText("quillmere.AppImage"),
            "#!/bin/sh\n# Quillmere without its launcher (the launcher wrote this once the native "
            "code was built)\nexec \"$(dirname \"$(readlink -f \"$0\")\")\"/'quillmere.AppImage' "
            "--direct\n");
  // A name with a quote still starts the program, from any working folder.
  qmtest::TempDir dir("script");
  // A quote, a space and "$(...)" in one name: the shell would split or expand it if the script
  // did not quote it correctly.
  std::string name = "it's $(here).AppImage";
  std::string out = dir.file("args");
  WriteScript(dir.file(name), "#!/bin/sh\necho \"$@\" > '" + out + "'\n");
  WriteScript(dir.file("s.sh"), QM::DirectScriptText(name));
  qmtest::ChildCommand cmd;
  cmd.args = {"/bin/sh", dir.file("s.sh")};
  // Run from another folder, the script has to find the program beside itself and not in the
  // working folder.
  cmd.cwd = "/";
  qmtest::ChildResult r = qmtest::run_child(cmd);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(qmtest::read_file(out), "--direct\n");
}

TEST_F(BuildThreadTest, ModuleRecordDecidesTheState) {
  const std::string current = QM::kRuntimeDigest;
  // The program id of region 2 as 16 hex digits, the form module.json uses; the buffer has one
  // more byte for the ending null. With the game's region at 0 this makes a module of the right
  // version but the wrong release.
  const std::string japan = ", \"program_id\": \"" + [] {
    char id[17];
    snprintf(id, sizeof id, "%016llx", (unsigned long long)dump_program_of_region(2));
    return std::string(id);
  }() + "\"";
  struct Case {
    bool module;
    std::string digest, extra;
    int32_t state;
    std::string status;
  } cases[] = {
      {false, "", "", QM::kNativeNotBuilt, ""},
      {true, std::string(64, 'a'), ", \"built\": \"today\"", QM::kNativeOtherVersion,
       "Built today for another version of quillmere."},
      {true, current, "", QM::kNativeReady, ""},
      {true, current, ", \"built\": \"today\"" + japan, QM::kNativeOtherRelease,
       "Built from the Japan release; your game file is the USA one."},
      {true, current, ", \"built\": \"today\"", QM::kNativeReady, "Built today."},
  };
  for (const Case& c : cases) {
    // The module and the script are both removed, so a case cannot pass on what the one before it
    // wrote.
    fs::remove_all(user / "qm/recomp");
    fs::remove(Script());
    if (c.module) Module(c.digest, c.extra);
    launcher_state.view_dirty = false;
    QM::LoadModuleInfo();
    StateCopy s = Copy();
    EXPECT_EQ(s.native_state, c.state) << c.extra;
    EXPECT_EQ(s.status, c.status) << c.extra;
    EXPECT_TRUE(launcher_state.view_dirty);
    // The script is written only for a current module.
    EXPECT_EQ(fs::exists(Script()), c.state == QM::kNativeReady) << c.extra;
  }
  // The library stays, so the module exists but cannot show its version. That counts as another
  // version, and without a "built" text the status is empty.
  fs::remove_all(user / "qm/recomp/module.json");
  QM::LoadModuleInfo();
  EXPECT_EQ(Copy().native_state, QM::kNativeOtherVersion);
  EXPECT_EQ(Copy().status, "");
  // A recorded script stays shown.
  EXPECT_EQ(Copy().script, "quillmere-direct.sh");
}

TEST_F(BuildThreadTest, AFailedBuildKeepsItsMessageUntilAModuleIsCurrent) {
  launcher_state.native_state = QM::kNativeFailed;
  launcher_state.build_status = "It broke.";
  // A module for another version does not push the failure message aside; the current one written
  // below does.
  Module(std::string(64, 'a'), "");
  QM::LoadModuleInfo();
  EXPECT_EQ(Copy().native_state, QM::kNativeFailed);
  EXPECT_EQ(Copy().status, "It broke.");
  Module(QM::kRuntimeDigest, ", \"built\": \"now\"");
  QM::LoadModuleInfo();
  EXPECT_EQ(Copy().native_state, QM::kNativeReady);
  EXPECT_EQ(Copy().status, "Built now.");
  // While a build runs nothing changes.
  launcher_state.build_running = true;
  // Even with the module gone the state stays ready, because the record is not looked at while
  // build_running is set.
  fs::remove_all(user / "qm/recomp");
  QM::LoadModuleInfo();
  EXPECT_EQ(Copy().native_state, QM::kNativeReady);
}

TEST_F(BuildThreadTest, ScriptIsRewrittenOnlyWhenItDiffers) {
  Module(QM::kRuntimeDigest, "");
  ::testing::internal::CaptureStderr();
  // Two calls but one "wrote" line in the captured text: the second found the script as it should
  // be and left it alone.
  QM::LoadModuleInfo();
  QM::LoadModuleInfo();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "launcher: wrote " + Script() + "\n");
  EXPECT_EQ(qmtest::read_file(Script()), QM::DirectScriptText("quill'mere.AppImage"));
  struct stat st;
  ASSERT_EQ(stat(Script().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  qmtest::write_file(Script(), "edited\n");
  ::testing::internal::CaptureStderr();
  QM::LoadModuleInfo();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "launcher: wrote " + Script() + "\n");
  EXPECT_FALSE(fs::exists(Script() + ".new"));
}

TEST_F(BuildThreadTest, PcBuildRunsOnItsThreadAndEndsReady) {
  // A message about the game file, and later an update being installed, each make StartBuild
  // return without starting a thread.
  launcher_state.game_message = "This is not a 3DS game file.";
  QM::StartBuild(false);
  EXPECT_FALSE(launcher_state.build_thread.joinable());
  launcher_state.game_message.clear();
  launcher_state.update_state = QM::kUpdateInstalling;
  QM::StartBuild(false);
  EXPECT_FALSE(launcher_state.build_thread.joinable());
  launcher_state.update_state = QM::kUpdateNone;

  QM::StartBuild(false);
  WaitForBuild();
  StateCopy s = Copy();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.native_state, QM::kNativeReady);
  EXPECT_EQ(s.status, "Built today.");
  EXPECT_EQ(s.script, "quillmere-direct.sh");
}

TEST_F(BuildThreadTest, SecondRequestIsIgnoredAndCancelsEndAsTheTargetSays) {
  // PC: a second request while the first runs changes nothing; the cancel
  // leaves the failed state with its message.
  std::string result = CancelDuringRecompiler([&] {
    QM::StartBuild(false);
    // A second build would put a new thread in build_thread, so an unchanged id shows that the
    // request did nothing.
    std::thread::id first = launcher_state.build_thread.get_id();
    QM::StartBuild(true);
    EXPECT_EQ(launcher_state.build_thread.get_id(), first);
    EXPECT_FALSE(launcher_state.build_android);
    // Waits for the running flag to clear before the status is read, as the build sets its final
    // message from its own thread.
    EXPECT_TRUE(qmtest::wait_for([] { return !Copy().running; }, 30000));
    return Copy().status;
  });
  WaitForBuild();
  EXPECT_EQ(result, "Canceled.");
  EXPECT_EQ(Copy().native_state, QM::kNativeFailed);

  // Android: the PC state comes back, the outcome goes to its own line.
  launcher_state.native_state = QM::kNativeNotBuilt;
  // Set to see what becomes of it: after the Android build the PC line is worked out again from
  // the module record. The canceled builds wrote no module, so it ends empty.
  launcher_state.build_status = "kept?";
  CancelDuringRecompiler([&] {
    QM::StartBuild(true);
    EXPECT_TRUE(qmtest::wait_for([] { return !Copy().running; }, 30000));
    return std::string();
  });
  WaitForBuild();
  StateCopy s = Copy();
  EXPECT_EQ(s.native_state, QM::kNativeNotBuilt);
  EXPECT_EQ(s.android_status, "The Android build failed: Canceled.");
  EXPECT_EQ(s.status, "");

  QM::StartBuild(true);
  WaitForBuild();
  s = Copy();
  // Compares just the beginning, because the seconds that follow differ from run to run.
  EXPECT_EQ(s.android_status.rfind("Built in 0 min ", 0), 0u) << s.android_status;
  EXPECT_NE(s.android_status.find("copy the folder user/qm/recomp-android"), std::string::npos);
}

}  // namespace
