// The 60 FPS patch install on made-up game files, with the curl stand-in as
// the patch's site and digests worked out here for those files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"
#include "tools/mkdump/mkdump.h"

namespace fs = std::filesystem;

namespace {

using namespace QM;
using qmtest::read_file;
using qmtest::wait_for;
using qmtest::write_file;

// Installs the 60 FPS patch from a local curl script onto small generated game images and checks
// the resulting mod folder, the status sentence and the printed line. SetUp works out the digests
// the installer compares against, so a plain install succeeds and each failure test breaks one
// thing. Most tests run the job's body on the test thread through Install; the others go through
// the start functions, poll the job's state and end the work with StopLauncherWork. Source, job
// and launcher state are shared by the whole process, which is why TearDown puts the first two
// back.
constexpr int kWaitMs = 60000;
// The script picks its answer by the last path element: "served" copies the control folder's file
// of that name.
const std::string kAddress = "https://example.invalid/served";
const char kPatchBytes[] = "PATCH\x00\x01\x02\x03\x00\x02hiEOF";
// The length is given because the bytes contain zeros: built from the bare pointer, the string
// would end after "PATCH". The array has 17 bytes with its closing zero, the patch 16.
const std::string kPatch(kPatchBytes, sizeof kPatchBytes - 1);
const std::string kInstalled =
    "Installed: it's in the list above, on. Turn it off there for the game's own 30 frames.";
const std::string kOtherGame =
    "The patch is for the USA game, revision 1: this game file is another.";

std::string Digest(const mkdump::Bytes& bytes) {
  uint8_t d[32];
  sha256_buffer(bytes.data(), bytes.size(), d);
  return HexString(d);
}

// Must give the same recipe on every call: SetUp takes its digests from a header built apart from
// the image, and they match only if both come from equal recipes.
mkdump::Recipe UsaGame() {
  mkdump::Recipe r;
  r.code = mkdump::pattern(0x1000, 1);
  return r;
}

// Writes 0x0007E684 (517764 bytes) as the little-endian BSS size at 0x3C. The header is taken by
// value, so the caller's copy stays unpatched and SetUp can digest both forms.
mkdump::Bytes Patched(mkdump::Bytes exheader) {
  exheader[0x3C] = 0x84;
  exheader[0x3D] = 0xE6;
  exheader[0x3E] = 0x07;
  exheader[0x3F] = 0x00;
  return exheader;
}

struct Status {
  int32_t state;
  std::string text;
};

// Each call asks anew, so a test that checks state and text in two calls should do so once the job
// has ended.
Status Fps60Status() {
  char text[256];
  int32_t state = GetFps60InstallStatus(text, sizeof text);
  return {state, text};
}

// Every test starts with its own user folder, a valid USA game file and a served patch that
// matches source_.
class Fps60 : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      // The folder is set after the reset, which would otherwise wipe it again.
      launcher_state = LauncherState();
      launcher_state.user_folder_path = user_.path();
    }
    // The mod code has to use the same user folder, because Mod() looks for the result below it.
    SetModPaths(user_.path().c_str(), user_.file("qm/settings.ini").c_str(), "");
    mkdump::Bytes exheader = mkdump::build_exheader(UsaGame());
    // In order: address, label, then the digests of the original header, the patched header and
    // the patch.
    source_ = {kAddress, "pellowin/60fps@abc", Digest(exheader), Digest(Patched(exheader)),
               Digest(mkdump::Bytes(kPatch.begin(), kPatch.end()))};
    SetFps60SourceForTests(source_);
    curl_.Put("served", kPatch);
    usa_ = Game("usa.3ds", UsaGame());
  }
  void TearDown() override {
    // Stopped first, so that no background install still reads the source or writes the job while
    // they are reset.
    StopLauncherWork();
    SetFps60SourceForTests({});
    Fps60InstallState& job = Fps60Install();
    std::lock_guard<std::mutex> lock(job.mutex);
    // WithoutItsAddressAndDigestsNothingIsOffered expects an idle job, so the previous test's
    // result must not stay behind.
    job.state = kJobIdle;
    job.status.clear();
  }
  // Uses EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  // Compression wraps the finished image, so both forms hold the same game.
  std::string Game(const std::string& name, const mkdump::Recipe& r, bool compressed = false) {
    mkdump::Bytes image;
    std::string why;
    EXPECT_TRUE(mkdump::build_dump(r, &image, nullptr, &why)) << why;
    if (compressed) image = mkdump::z3ds_wrap(image, 4096);
    std::string path = dir_.file(name);
    EXPECT_TRUE(mkdump::write_file(path, image));
    return path;
  }
  // The job's body run here; what it printed.
  std::string Install(const std::string& game) {
    {
      Fps60InstallState& job = Fps60Install();
      std::lock_guard<std::mutex> lock(job.mutex);
      // Set by hand because this way round the start functions are skipped. The state a test reads
      // afterwards is then the one InstallFps60Patch left.
      job.state = kJobRunning;
    }
    testing::internal::CaptureStderr();
    InstallFps60Patch(game);
    return testing::internal::GetCapturedStderr();
  }
  fs::path Mod() const { return fs::path(user_.path()) / "mods" / "game" / "60 FPS (Pellowin)"; }
  // The download folder has two working names, the fetched patch and the mod being put together;
  // either one remaining counts. The error_code overload makes a missing folder a plain false
  // instead of an exception.
  bool PatchLeftBehind() const {
    std::error_code ec;
    fs::path d = fs::path(user_.path()) / "qm" / "download";
    return fs::exists(d / "60fps-code.ips", ec) || fs::exists(d / "60fps-mod", ec);
  }

  qmtest::TempDir user_{"fps60-user"};
  qmtest::TempDir dir_{"fps60-games"};
  qmtest::FakeCurl curl_;
  // Kept intact: tests alter a copy, so the working source can be set again at any time.
  Fps60Source source_;
  std::string usa_;
};

TEST_F(Fps60, InstallsTheModWithTheLargerBss) {
  EXPECT_TRUE(Fps60InstallAvailable());
  EXPECT_FALSE(Fps60PatchInstalled());
  std::string err = Install(usa_);
  EXPECT_EQ(Fps60Status().state, kJobInstalled);
  EXPECT_EQ(Fps60Status().text, kInstalled);
  EXPECT_TRUE(Fps60PatchInstalled());
  EXPECT_EQ(read_file((Mod() / "exefs" / "code.ips").string()), kPatch);
  mkdump::Bytes expected = Patched(mkdump::build_exheader(UsaGame()));
  EXPECT_EQ(read_file((Mod() / "exheader.bin").string()),
            std::string(expected.begin(), expected.end()));
  // The download marker. The folder in AFolderMadeByHandIsNeverTouched has none, and there the
  // install refuses to go on.
  EXPECT_EQ(read_file((Mod() / ".quillmere-download").string()), kAddress + "\n");
  EXPECT_FALSE(PatchLeftBehind());
  // All of the captured standard error is compared, so one extra line fails the test. The digest
  // is cut to its first 16 digits.
  EXPECT_EQ(err,
            "[mods] 60 FPS patch: installed in mods/game/60 FPS (Pellowin)/ (from "
            "pellowin/60fps@abc, " +
                source_.patch_sha256.substr(0, 16) + ")\n");
  std::vector<std::vector<std::string>> calls = curl_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  fs::path patch = fs::path(user_.path()) / "qm" / "download" / "60fps-code.ips";
  // The patch goes to the download folder first, so a wrong one never lies in the mod folder.
  EXPECT_EQ(calls[0], CurlFps60PatchArgs(patch, kAddress));
}

TEST_F(Fps60, ACompressedGameFileIsReadLikeAPlainOne) {
  // The expected digests belong to the uncompressed header, so success means that the same bytes
  // were read from the compressed file.
  Install(Game("usa.zcci", UsaGame(), true));
  EXPECT_EQ(Fps60Status().state, kJobInstalled) << Fps60Status().text;
}

TEST_F(Fps60, ASecondInstallReplacesTheWholeEarlierFolder) {
  Install(usa_);
  // Would survive an install that only wrote its own files over the old ones.
  write_file((Mod() / "stale.txt").string(), "from before");
  Install(usa_);
  EXPECT_EQ(Fps60Status().state, kJobInstalled);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(Mod() / "stale.txt", ec));
  EXPECT_TRUE(Fps60PatchInstalled());
}

TEST_F(Fps60, FailuresInTheirOrderAndNothingLeftBehind) {
  mkdump::Recipe europe = UsaGame();
  europe.program_id = dump_program_of_region(1);
  mkdump::Recipe revision = UsaGame();
  revision.remaster = 1;
  mkdump::Recipe encrypted = UsaGame();
  // Both fields change together: the image no longer says it is unencrypted, and its header
  // doesn't match the stored hash.
  encrypted.no_crypto_flag = false;
  encrypted.exheader_hash_ok = false;
  std::string not_a_game = dir_.file("notes.txt");
  write_file(not_a_game, "just text");
  std::string europe_path = Game("eur.3ds", europe);
  std::string revision_path = Game("rev.3ds", revision);
  std::string encrypted_path = Game("enc.3ds", encrypted);

  // arrange breaks something besides the game file and is null where the file alone is at fault.
  // downloads says whether curl may have been called: the first seven cases must fail before that,
  // the last two only after it.
  struct Case {
    const char* what;
    std::string game;
    std::function<void()> arrange;
    std::string error;
    bool downloads;
  } cases[] = {
      {"no game file", "", nullptr, "Set up the game first: the patch needs your game file.",
       false},
      {"missing file", dir_.file("gone.3ds"), nullptr, "The game file could not be opened.", false},
      {"not a game", not_a_game, nullptr, "The game file's executable header could not be read.",
       false},
      {"encrypted", encrypted_path, nullptr, "The game file's executable header could not be read.",
       false},
      {"another region", europe_path, nullptr, kOtherGame, false},
      {"another revision", revision_path, nullptr, kOtherGame, false},
      {"wrong patched digest", usa_,
       [&] {
         Fps60Source s = source_;
         s.patched_sha256 = std::string(64, '0');
         SetFps60SourceForTests(s);
       },
       "The patched executable header came out wrong.", false},
      {"download fails", usa_, [&] { curl_.Remove("served"); },
       "The download failed. Check the internet connection.", true},
      {"another patch", usa_, [&] { curl_.Put("served", kPatch + "!"); },
       "The downloaded patch is not the one tested (its SHA-256 differs).", true},
  };
  for (const Case& c : cases) {
    // Undoes the previous case's damage, such as the removed patch or the changed digest; without
    // this a later case could fail for the wrong reason.
    SetFps60SourceForTests(source_);
    curl_.Put("served", kPatch);
    // Calling an empty std::function would throw.
    if (c.arrange) c.arrange();
    // The record of calls grows through the whole loop, so each case compares against its own
    // starting count.
    size_t calls = curl_.Calls().size();
    std::string err = Install(c.game);
    EXPECT_EQ(Fps60Status().state, kJobFailed) << c.what;
    EXPECT_EQ(Fps60Status().text, c.error) << c.what;
    EXPECT_EQ(err, "[mods] 60 FPS patch: not installed: " + c.error + "\n") << c.what;
    EXPECT_EQ(curl_.Calls().size(), calls + (c.downloads ? 1 : 0)) << c.what;
    EXPECT_FALSE(PatchLeftBehind()) << c.what;
    std::error_code ec;
    EXPECT_FALSE(fs::exists(Mod(), ec)) << c.what;
  }
}

TEST_F(Fps60, AFolderMadeByHandIsNeverTouched) {
  fs::create_directories(Mod() / "exefs");
  write_file((Mod() / "exefs" / "code.ips").string(), "mine");
  Install(usa_);
  EXPECT_EQ(Fps60Status().text,
            "A folder named \"60 FPS (Pellowin)\" is already in the game mods folder.");
  EXPECT_EQ(read_file((Mod() / "exefs" / "code.ips").string()), "mine");
  // A code.ips in the right place is not enough to count as installed.
  EXPECT_FALSE(Fps60PatchInstalled());
  // The clash is found before anything is fetched.
  EXPECT_TRUE(curl_.Calls().empty());
}

TEST_F(Fps60, TheStartTakesTheLaunchersGameAndRunsOnce) {
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.game_path = usa_;
  }
  curl_.Remove("served");
  testing::internal::CaptureStderr();
  RequestFps60Install();
  // Relies on the start having set kJobRunning before it returns: while the state still read idle,
  // the wait would end at once.
  EXPECT_TRUE(wait_for([] { return Fps60Status().state != kJobRunning; }, kWaitMs));
  StopLauncherWork();
  testing::internal::GetCapturedStderr();
  // The game file is checked before the download, so this sentence also shows that the launcher's
  // path was found and accepted.
  EXPECT_EQ(Fps60Status().text, "The download failed. Check the internet connection.");

  // From the game's menu: no launcher path, the booted file instead.
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.game_path.clear();
    launcher_state.game_side = true;
  }
  snprintf(native_dump_path, sizeof native_dump_path, "%s", usa_.c_str());
  curl_.Put("served", kPatch);
  testing::internal::CaptureStderr();
  StartFps60Install();
  StartFps60Install();  // ignored while it runs
  EXPECT_TRUE(wait_for([] { return Fps60Status().state != kJobRunning; }, kWaitMs));
  StopLauncherWork();
  testing::internal::GetCapturedStderr();
  // A global buffer: cleared so that later tests don't find this game as the booted one.
  native_dump_path[0] = '\0';
  EXPECT_EQ(Fps60Status().text, kInstalled);
  // One call from the failed first run and one from the two starts; a third would mean the second
  // start was not ignored.
  EXPECT_EQ(curl_.Calls().size(), 2u);
}

TEST_F(Fps60, TheProcessEndCancelsAStalledDownload) {
  curl_.Put("served", kPatch);
  // Only the address differs, so the game file passes its checks and the job gets as far as curl,
  // which then hangs.
  SetFps60SourceForTests({"https://example.invalid/hang", source_.label, source_.exheader_sha256,
                          source_.patched_sha256, source_.patch_sha256});
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.game_path = usa_;
  }
  testing::internal::CaptureStderr();
  StartFps60Install();
  // Waits for a live child, so the stop meets a running download and not a job that has yet to
  // reach it.
  ASSERT_TRUE(wait_for(
      [] {
        Fps60InstallState& job = Fps60Install();
        std::lock_guard<std::mutex> lock(job.mutex);
        return job.child.pid > 0;
      },
      kWaitMs));
  StopLauncherWork();  // returns at once, not after curl's two minutes
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Fps60Status().state, kJobFailed);
  // Ending curl also makes the download fail, but the cancel must win over the sentence about the
  // internet connection.
  EXPECT_EQ(Fps60Status().text, "Canceled.");
  EXPECT_FALSE(Fps60PatchInstalled());
  EXPECT_FALSE(PatchLeftBehind());
}

TEST_F(Fps60, WithoutItsAddressAndDigestsNothingIsOffered) {
  SetFps60SourceForTests({});
  EXPECT_FALSE(Fps60InstallAvailable());
  Fps60Source partial = source_;
  // One missing digest is enough to withdraw the offer.
  partial.patch_sha256.clear();
  SetFps60SourceForTests(partial);
  EXPECT_FALSE(Fps60InstallAvailable());
  testing::internal::CaptureStderr();
  StartFps60Install();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Fps60Status().state, kJobIdle);
}

}  // namespace
