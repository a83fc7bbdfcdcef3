// Update check and install against a stand-in curl: the choice of a release
// from the list, the offer, and the install that replaces the AppImage only
// with a download whose digest matched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace QM;
namespace fs = std::filesystem;
using qmtest::read_file;
using qmtest::write_file;

// SHA-256 of "abc".
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Builds one asset object of a release list. The size goes in without quotes, so a case can pass a
// number such as 1e30 or bring its own quotes to make it a string. The defaults describe a file
// holding "abc": 3 bytes and the matching digest.
std::string Asset(const std::string& name, const std::string& url = "https://dl.invalid/a",
                  const std::string& digest = "sha256:" + kAbcDigest,
                  const std::string& size = "3") {
  return R"({"name":")" + name + R"(","browser_download_url":")" + url + R"(","digest":")" +
         digest + R"(","size":)" + size + "}";
}

// Several assets are passed as one text, already joined by commas. The extra members go in front
// of the tag as they are, so they must end with a comma. The page address keeps the tag as
// written, "V1.0.0" included, while the offered version loses its letter.
std::string Release(const std::string& tag, const std::string& assets,
                    const std::string& extra = "") {
  return R"({)" + extra + R"("tag_name":")" + tag + R"(","html_url":"https://page.invalid/)" + tag +
         R"(","assets":[)" + assets + "]}";
}

// This uses kAbcDigest through a default argument, so it must stay below that constant: objects in
// one file are initialised in the order they are written.
const std::string kGood = Asset("Quillmere-x86_64.AppImage");

class Update : public ::testing::Test {
 protected:
  // The table tests call this again for each case to get a fresh AppImage, environment and state.
  // It does not empty the update log, so those tests look only at the end of the log or at text
  // that a single case writes. view_dirty is set to false so that a test can see it being raised.
  void SetUp() override {
    write_file(appimage_, "old");
    chmod(appimage_.c_str(), 0755);
    // An AppImage finds its own path in this variable, so the update is aimed at the small file
    // written above and not at a real program.
    setenv("APPIMAGE", appimage_.c_str(), 1);
    unsetenv("QM_UPDATE_URL");
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state = {};
    launcher_state.user_folder_path = user_.path();
    launcher_state.view_dirty = false;
  }
  void TearDown() override {
    unsetenv("APPIMAGE");
    unsetenv("QM_UPDATE_URL");
  }
  std::string Log() const { return read_file(UpdateLogPath().string()); }
  // The final newline has to go first, or the search from the end would find it and return an
  // empty line. For "a\nb\n" the text becomes "a\nb", the newline is found at 1 and "b" is
  // returned. A log with one line is returned whole.
  std::string LastLogLine() const {
    std::string log = Log();
    if (log.ends_with('\n')) log.pop_back();
    size_t nl = log.rfind('\n');
    return nl == std::string::npos ? log : log.substr(nl + 1);
  }

  qmtest::TempDir user_{"update-user"};
  qmtest::TempDir app_{"update-app"};
  // Built from app_, which must therefore be declared above it, since members are initialised in
  // the order of declaration.
  std::string appimage_ = app_.file("Quillmere.AppImage");
  qmtest::FakeCurl curl_;
};

// A copy of the offer fields in launcher_state. With the defaulted comparison one check covers
// them all, so a field left over from somewhere else makes a case fail.
struct Offer {
  int32_t state;
  std::string version, page, asset, digest;
  bool installable;
  bool operator==(const Offer&) const = default;
};

// Takes launcher_mutex itself, so a caller must not hold it already: std::mutex cannot be locked
// twice by one thread.
Offer CurrentOffer() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  const LauncherState& s = launcher_state;
  return {s.update_state, s.update_version, s.update_page,
          s.update_asset, s.update_digest,  s.update_installable};
}

// Lets a failed comparison print the fields of both offers. It has to stay in the namespace of
// Offer, where GoogleTest's printing finds it.
std::ostream& operator<<(std::ostream& os, const Offer& o) {
  return os << o.state << " " << o.version << " " << o.page << " " << o.asset << " " << o.digest
            << " " << o.installable;
}

// ---------------------------------------------------------------------------
// The release list
// ---------------------------------------------------------------------------

TEST_F(Update, ReleaseChoice) {
  // What launcher_state holds after the reset in SetUp, so an unwanted list must leave every field
  // as it was.
  const Offer none{kUpdateNone, "", "", "", "", false};
  // Fits only tags without a leading v, because the tag serves both as the version and as the end
  // of the page address. The V1.0.0 row therefore writes its offer out in full.
  auto offer = [](const char* tag, const char* asset) {
    return Offer{kUpdateOffered, tag,        std::string("https://page.invalid/") + tag,
                 asset,          kAbcDigest, true};
  };
  struct Case {
    const char* what;
    std::string list;
    Offer want;
    const char* log;
  } cases[] = {
      {"a newer draft is not offered",
       "[" + Release("v9.0", kGood, R"("draft":true,)") + "," + Release("0.1.1", kGood) + "]", none,
       "Quillmere 0.1.1 is the newest"},
      {"only the first draft member counts, and only a true bool",
       "[" + Release("0.3", kGood, R"("draft":false,"draft":true,)") + "]",
       offer("0.3", "https://dl.invalid/a"), "offered: Quillmere 0.3 (Quillmere-x86_64.AppImage)"},
      {"a draft member that is no bool", "[" + Release("0.3", kGood, R"("draft":"true",)") + "]",
       offer("0.3", "https://dl.invalid/a"), nullptr},
      {"V1.0.0 and 1.0 are equal: the first wins",
       "[" + Release("V1.0.0", kGood) + "," +
           Release("1.0", Asset("Q-x86_64.AppImage", "https://dl.invalid/b")) + "]",
       Offer{kUpdateOffered, "1.0.0", "https://page.invalid/V1.0.0", "https://dl.invalid/a",
             kAbcDigest, true},
       "offered: Quillmere 1.0.0 (Quillmere-x86_64.AppImage)"},
      {"the newest with a usable asset, wherever it stands",
       "[" + Release("0.1.5", kGood) + "," +
           Release("0.2", Asset("Q-aarch64.AppImage", "https://dl.invalid/arm") + "," +
                              Asset("Q-0.2-x86_64.AppImage", "https://dl.invalid/c")) +
           "," + Release("3.0", Asset("-x86_64.AppImage") + "," + Asset("Q-x86_64.AppImage", "")) +
           "," + Release("0.1.9", kGood) + "]",
       offer("0.2", "https://dl.invalid/c"), "offered: Quillmere 0.2 (Q-0.2-x86_64.AppImage)"},
      {"a tag without leading digits is no version",
       "[" + Release("nightly", kGood) + "," + Release("v", kGood) + "]", none,
       "Quillmere 0.1.1 is the newest"},
      {"the same or an older version is not newer",
       "[" + Release("0.1.1.0", kGood) + "," + Release("0.1.0", kGood) + "]", none,
       "Quillmere 0.1.1 is the newest"},
      {"not an array", R"({"tag_name":"9.0"})", none, "the release list could not be read"},
      {"cut short", "[" + Release("9.0", kGood), none, "the release list could not be read"},
  };
  for (const Case& c : cases) {
    // Without the reset an offer from the case before would still be in launcher_state when a row
    // expects none.
    SetUp();
    bool offered = ParseReleaseList(c.list, true);
    // The return value and the recorded state must tell the same story.
    EXPECT_EQ(offered, c.want.state == kUpdateOffered) << c.what;
    EXPECT_EQ(CurrentOffer(), c.want) << c.what;
    if (c.log) {
      EXPECT_EQ(LastLogLine(), c.log) << c.what;
    }
  }
}

TEST_F(Update, OfferTextsAndSizes) {
  // The fraction of a size is dropped, a negative size becomes 0 and one too large for 64 bits
  // becomes UINT64_MAX. A size written as a string is not a number and counts as 0. None of these
  // stops the offer itself.
  struct Case {
    std::string size;
    uint64_t bytes;
    const char* status;
  } cases[] = {
      {"1048576.7", 1048576,
       "A 1.0 MB download. Your saves, settings, mods and the native code stay."},
      {"-5", 0, "A 0.0 MB download. Your saves, settings, mods and the native code stay."},
      {"1e30", UINT64_MAX, nullptr},
      {R"("12")", 0, nullptr},
  };
  for (const Case& c : cases) {
    SetUp();
    ASSERT_TRUE(
        ParseReleaseList("[" +
                             Release("1.0", Asset("Q-x86_64.AppImage", "https://dl.invalid/a",
                                                  "sha256:" + kAbcDigest, c.size)) +
                             "]",
                         true));
    // The lock ends with each pass of the loop, which it must, because SetUp takes the same mutex
    // at the start of the next one.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.update_size, c.bytes) << c.size;
    if (c.status) {
      EXPECT_EQ(launcher_state.update_status, c.status);
    }
    // SetUp left this false, so it was the recorded offer that raised it.
    EXPECT_TRUE(launcher_state.view_dirty);
    EXPECT_EQ(launcher_state.update_progress, -1.0f);
  }
}

// Where the offer can only point to the page; with log clear nothing waits.
TEST_F(Update, NotInstallableHere) {
  // The first three rows have a good digest but no AppImage that could be replaced; the last two
  // have a proper AppImage but no SHA-256. Either lack is enough to leave only the page. A digest
  // of another kind is recorded as empty, not as it was given.
  struct Case {
    const char* what;
    const char* appimage;  // null: unset
    std::string digest;
    std::string want_digest;
  } cases[] = {
      {"no AppImage", nullptr, "sha256:" + kAbcDigest, kAbcDigest},
      {"AppImage in a folder that cannot be written", "/proc/version", "sha256:" + kAbcDigest,
       kAbcDigest},
      {"AppImage is a folder", "/", "sha256:" + kAbcDigest, kAbcDigest},
      {"digest of another kind", "", "md5:abc", ""},
      {"no digest", "", "", ""},
  };
  for (const Case& c : cases) {
    SetUp();
    if (!c.appimage) unsetenv("APPIMAGE");
    // An empty text keeps the path from SetUp, and any other text replaces it. /proc/version suits
    // the second row because not even root can create a file beside it.
    if (c.appimage && *c.appimage) setenv("APPIMAGE", c.appimage, 1);
    std::string list =
        "[" + Release("1.0", Asset("Q-x86_64.AppImage", "https://dl.invalid/a", c.digest)) + "]";
    // The call without logging comes first, since the second one records an offer and the state
    // could then no longer be seen untouched. The same list gives false and then true: an update
    // that cannot be installed here is not reported as waiting, but it is still offered with its
    // page.
    EXPECT_FALSE(ParseReleaseList(list, false)) << c.what;
    EXPECT_EQ(CurrentOffer().state, kUpdateNone) << c.what;
    EXPECT_TRUE(ParseReleaseList(list, true)) << c.what;
    EXPECT_EQ(LastLogLine(), "offered: Quillmere 1.0 (Q-x86_64.AppImage), not here: the page")
        << c.what;
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_FALSE(launcher_state.update_installable) << c.what;
    EXPECT_EQ(launcher_state.update_status, "Download it from its page.") << c.what;
    EXPECT_EQ(launcher_state.update_digest, c.want_digest) << c.what;
  }
}

TEST_F(Update, AnInstallableUpdateWaitsWithoutBeingRecorded) {
  // The notice goes to stderr and not to the update log, so it has to be captured. Reading it
  // below also ends the capture, and the later calls print normally.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ParseReleaseList("[" + Release("v2.5", kGood) + "]", false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "launcher: Quillmere 2.5 waits (the last look found it)\n");
  // Only the return value tells the caller of the update; the state stays as SetUp left it until a
  // call with logging records the offer.
  EXPECT_EQ(CurrentOffer().state, kUpdateNone);
  EXPECT_EQ(Log(), "");
  // An older release and a text that is no JSON give the same quiet false.
  EXPECT_FALSE(ParseReleaseList("[" + Release("0.1.0", kGood) + "]", false));
  EXPECT_FALSE(ParseReleaseList("not json", false));
  EXPECT_EQ(Log(), "") << "nothing is logged with log clear";
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

TEST_F(Update, CheckFetchesTheListAndRecordsTheOffer) {
  std::string list = "[" + Release("1.2.0", kGood) + "]";
  curl_.Put("list", list);
  setenv("QM_UPDATE_URL", "https://example.invalid/serve-list", 1);
  CheckForUpdate();
  // The fetched list stays on disk as it arrived, next to the offer that was read from it.
  EXPECT_EQ(read_file((UpdateFolder() / "releases.json").string()), list);
  EXPECT_EQ(CurrentOffer().version, "1.2.0");
  EXPECT_EQ(LastLogLine(), "offered: Quillmere 1.2.0 (Quillmere-x86_64.AppImage)");
}

// SetUp has removed QM_UPDATE_URL, so the built-in address is used. It is the last argument of the
// one curl call, and the count is asserted first because calls[0] would not exist without it.
TEST_F(Update, CheckAsksGitHubByDefault) {
  CheckForUpdate();  // the stand-in does not know the address and fails
  auto calls = curl_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].back(),
            "https://api.github.com/repos/quillmere/quillmere/releases?per_page=20");
  EXPECT_EQ(LastLogLine(),
            "no release list from "
            "https://api.github.com/repos/quillmere/quillmere/releases?per_page=20");
}

// The list from an earlier check must be gone after a failed one, or it could be taken for a fresh
// answer. The test creates the folder itself, because no check has run yet.
TEST_F(Update, AFailedCheckLeavesNoOldList) {
  fs::create_directories(UpdateFolder());
  write_file((UpdateFolder() / "releases.json").string(), "[]");
  setenv("QM_UPDATE_URL", "https://example.invalid/fail", 1);
  CheckForUpdate();
  EXPECT_FALSE(fs::exists(UpdateFolder() / "releases.json"));
  EXPECT_EQ(LastLogLine(), "no release list from https://example.invalid/fail");
  EXPECT_EQ(CurrentOffer().state, kUpdateNone);
}

// The value "off" is not an address but a switch. The old list stays, in contrast to a failed
// check, and neither a log file nor a curl call appears.
TEST_F(Update, CheckSwitchedOffTouchesNothing) {
  fs::create_directories(UpdateFolder());
  write_file((UpdateFolder() / "releases.json").string(), "[]");
  setenv("QM_UPDATE_URL", "off", 1);
  CheckForUpdate();
  EXPECT_EQ(read_file((UpdateFolder() / "releases.json").string()), "[]");
  EXPECT_FALSE(fs::exists(UpdateLogPath()));
  EXPECT_TRUE(curl_.Calls().empty());
}

// ---------------------------------------------------------------------------
// The install
// ---------------------------------------------------------------------------

TEST_F(Update, InstallReplacesTheAppImageWithTheCheckedDownload) {
  // The served text is the one that kAbcDigest and the size of 3 belong to, so this download
  // passes the comparison.
  curl_.Put("app", "abc");
  StartUpdate("https://example.invalid/serve-app", kAbcDigest, 3);
  EXPECT_EQ(read_file(appimage_), "abc");
  struct stat st {};
  ASSERT_EQ(stat(appimage_.c_str(), &st), 0);
  // The new file must have the mode of the old one, 0755, or it could not be started. The mask
  // removes the file type bits that stat also puts into st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(appimage_ + ".download"));
  EXPECT_EQ(LastLogLine(), "installed " + appimage_);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // Success has no state of its own: it stays at installing, while quit and installed_update tell
  // that the launcher is to end and which file to start.
  EXPECT_EQ(launcher_state.update_state, kUpdateInstalling);
  EXPECT_EQ(launcher_state.update_status, "Starting the new version");
  EXPECT_EQ(launcher_state.update_progress, -1.0f);
  EXPECT_EQ(launcher_state.installed_update, appimage_);
  EXPECT_TRUE(launcher_state.quit);
  EXPECT_TRUE(launcher_state.view_dirty);
}

TEST_F(Update, AFailedInstallLeavesTheRunningAppImageAlone) {
  // Upper-case digits name the same bytes, but the digests are compared as text, so this one
  // counts as different.
  std::string upper = kAbcDigest;
  for (char& ch : upper) ch = char(toupper(ch));
  // Two rows expect no curl call. An address with a leading dash would be read by curl as an
  // option, so it is refused before the start, and without a digest there is no point in
  // downloading.
  struct Case {
    const char* what;
    const char* address;
    std::string digest;
    const char* error;
    const char* before_failed;  // the log line before "failed: ", or null
    size_t curl_calls;
  } cases[] = {
      {"the digest differs (upper case never matches)", "https://example.invalid/serve-app", upper,
       "The download is not the release's file (its SHA-256 differs).", nullptr, 1},
      {"the download fails", "https://example.invalid/fail", kAbcDigest,
       "The download failed. Check the internet connection.", "(exit 22)", 1},
      {"an address that could be an option", "-K", kAbcDigest,
       "The download failed. Check the internet connection.", "could not start", 0},
      {"no digest to check against", "https://example.invalid/serve-app", "",
       "The release gives no SHA-256 for its file, so it cannot be checked. Download it from its "
       "page.",
       nullptr, 0},
  };
  curl_.Put("app", "abc");
  for (const Case& c : cases) {
    SetUp();
    size_t calls_before = curl_.Calls().size();
    // A partial file from an earlier attempt must go in every case, even where curl is never
    // started.
    write_file(appimage_ + ".download", "left from before");
    StartUpdate(c.address, c.digest, 3);
    EXPECT_EQ(read_file(appimage_), "old") << c.what;
    EXPECT_FALSE(fs::exists(appimage_ + ".download")) << c.what;
    EXPECT_EQ(curl_.Calls().size() - calls_before, c.curl_calls) << c.what;
    std::string log = Log();
    // The log grows from case to case, so looking at its end ties the message to this case.
    EXPECT_TRUE(log.ends_with(std::string("failed: ") + c.error + "\n")) << c.what << "\n" << log;
    if (c.before_failed) {
      EXPECT_NE(log.find(std::string(c.before_failed) + "\nfailed: "), std::string::npos) << log;
    }
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.update_state, kUpdateFailed) << c.what;
    EXPECT_EQ(launcher_state.update_status, c.error) << c.what;
    EXPECT_EQ(launcher_state.update_progress, -1.0f) << c.what;
    EXPECT_FALSE(launcher_state.quit) << c.what;
    EXPECT_TRUE(launcher_state.installed_update.empty()) << c.what;
  }
  // Written by the first case and still there after the last, because SetUp leaves the log alone.
  // Both digests are needed to see from the log why a download was refused.
  EXPECT_NE(Log().find("SHA-256 " + kAbcDigest + ", expected " + upper + "\n"), std::string::npos)
      << "the computed and the expected digest are logged";
}

TEST_F(Update, AnAppImageThatCannotBeReplacedStays) {
  // A folder with something in it takes the place of the AppImage, and a file cannot be moved over
  // that. This fails for root as well, which missing write permission would not do.
  fs::remove(appimage_);
  fs::create_directories(appimage_ + "/inside");
  curl_.Put("app", "abc");
  StartUpdate("https://example.invalid/serve-app", kAbcDigest, 3);
  EXPECT_TRUE(fs::is_directory(appimage_ + "/inside"));
  std::lock_guard<std::mutex> lock(launcher_mutex);
  EXPECT_EQ(launcher_state.update_state, kUpdateFailed);
  // Only the start of the message is compared, so the reason in the brackets may vary.
  EXPECT_TRUE(launcher_state.update_status.starts_with("Could not replace the AppImage ("))
      << launcher_state.update_status;
  EXPECT_FALSE(launcher_state.quit);
}

}  // namespace
