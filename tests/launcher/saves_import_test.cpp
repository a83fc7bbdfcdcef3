// Saves import: the search over fixture folders laid out like a backup
// tool's, an emulator's user folder and our own, and the import with its
// backup, including imports that fail at each step.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace QM;
namespace fs = std::filesystem;
using qmtest::read_file;
using qmtest::write_file;

// A fixed point in time, 2026-03-04 05:06:07 UTC.
constexpr time_t kSaved = 1772600767;

// Creates a save file with a chosen time and text. The time matters to these tests, because the
// search ranks by it and the offer's text prints it.
void MakeSave(const fs::path& folder, const char* name = "gamedata.bin", time_t when = kSaved,
              const std::string& body = "save") {
  fs::create_directories(folder);
  // Written before the time is set, since writing renews the file's time.
  write_file((folder / name).string(), body);
  // last_write_time takes a time of file_clock, whose epoch need not be the system clock's, so the
  // value is converted and not just copied.
  auto sys = std::chrono::system_clock::from_time_t(when);
  fs::last_write_time(folder / name, std::chrono::file_clock::from_sys(sys));
}

// Every file and link under root, with a file's text or "-> target".
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The iterator does not descend into linked folders, so a link back to a parent can't make it
  // run forever.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Asked first, because is_regular_file and is_directory follow links. A link to a file would
    // otherwise be listed as the file, and a backup that had replaced links by copies would look
    // right.
    if (it->is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      out.push_back(rel + " = " + read_file(it->path().string()));
    } else if (it->is_directory()) {
      out.push_back(rel + "/");
    }
  }
  // Folder order is up to the file system, so two listings compare equal only once sorted. File
  // times are not part of them.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own tree with the game's save folder, the backups and the sources under one
// root. FindSaveFolders, SavesSearchThread and ImportSaves run on the test's own thread and are
// judged by the files on disk and the saves fields of launcher_state.
class Saves : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates in the offer and in backup names are in local time. UTC makes kSaved read as 05:06:07
    // on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The game's save folder is root/user/native-save/savedata.
    setenv("ZUM_SAVE_DIR", (root_ / "user" / "native-save").c_str(), 1);
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.user_folder_path = root_ / "user";
    launcher_state.game_running = false;
    launcher_state.saves_state = kSavesLooking;
    launcher_state.saves_source.clear();
    launcher_state.saves_found.clear();
    launcher_state.saves_status.clear();
    // Starts out false so a test can see that the search or the import asked for a redraw.
    launcher_state.view_dirty = false;
  }
  void TearDown() override {
    unsetenv("ZUM_SAVE_DIR");
    // The hook set by a test refers to that test's local variables, so it must be gone before the
    // next one runs.
    SetSavesFaultForTests(nullptr);
  }

  struct Result {
    int32_t state;
    std::string source, found, status;
    bool dirty;
  };
  // Copies the fields under a single lock, so the checks compare one moment and need no lock of
  // their own.
  Result State() {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    const LauncherState& s = launcher_state;
    return {s.saves_state, s.saves_source.string(), s.saves_found, s.saves_status, s.view_dirty};
  }
  std::vector<std::string> Found(const fs::path& root) {
    std::vector<std::string> out;
    for (const SaveCandidate& c : FindSaveFolders(root)) {
      // Relative to the fixture's root and not to the folder searched, so hits above the chosen
      // folder can be written plainly too. The ranking order is kept.
      out.push_back(fs::relative(c.folder, root_).string());
    }
    return out;
  }
  // Leaves the state a successful search would, so an import can be tested without running one.
  void Offer(const fs::path& source) {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.saves_state = kSavesFound;
    launcher_state.saves_source = source;
    launcher_state.saves_found = "offer";
  }

  // The members below are built from one another in this order, so dir_ has to stay first.
  qmtest::TempDir dir_{"saves"};
  fs::path root_ = fs::path(dir_.path());
  fs::path dest_ = root_ / "user" / "native-save" / "savedata";
  fs::path backups_ = root_ / "user" / "qm" / "save-backups";
};

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

TEST_F(Saves, RankingPutsTheGameFirstThenOutsideBackupsThenTheNewest) {
  fs::path b = root_ / "backup";
  // The times rise down this list, so ranking by time alone would give the reverse order. The game
  // match counts first, then being outside save-backups, and the time only within equals: slot2 at
  // +200 beats slot1 at +100, while the backup at +300 comes third.
  MakeSave(b / "Checkpoint/saves/0x00A72 Brambleton/slot1", "gamedata.bin", kSaved + 100);
  // Another spelling of the file name, to show that upper and lower case make no difference.
  MakeSave(b / "Checkpoint/saves/0x00A72 Brambleton/slot2", "GameData.BIN", kSaved + 200);
  MakeSave(b / "qm/save-backups/2026-01-01_00-00-00/000A7100/savedata", "gamedata.bin",
           kSaved + 300);
  MakeSave(b / "Checkpoint/saves/0x00B11 Other/slot", "gamedata.bin", kSaved + 400);
  MakeSave(b / "JKSM/Saves/Another", "gamedata.bin", kSaved + 500);
  EXPECT_EQ(Found(b), (std::vector<std::string>{
                          "backup/Checkpoint/saves/0x00A72 Brambleton/slot2",
                          "backup/Checkpoint/saves/0x00A72 Brambleton/slot1",
                          "backup/qm/save-backups/2026-01-01_00-00-00/000A7100/savedata",
                          "backup/JKSM/Saves/Another",
                          "backup/Checkpoint/saves/0x00B11 Other/slot",
                      }));
  std::vector<SaveCandidate> c = FindSaveFolders(b);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_TRUE(c[0].matches_game && !c[0].in_backups);
  EXPECT_TRUE(c[2].matches_game && c[2].in_backups);
  EXPECT_FALSE(c[3].matches_game);
}

TEST_F(Saves, SearchNeitherEntersSaveFoldersNorFollowsLinksNorGoesTooDeep) {
  fs::path r = root_ / "tree";
  MakeSave(r / "outer");
  MakeSave(r / "outer/inner");                      // inside a save folder: not looked at
  fs::create_directories(r / "fake/gamedata.bin");  // a folder of that name is no save
  MakeSave(root_ / "elsewhere");
  // Leads to a real save outside the tree. It must not show up, and the link back to the tree's
  // root must not make the search go round.
  fs::create_directory_symlink(root_ / "elsewhere", r / "link");
  fs::create_directory_symlink(r, r / "loop");
  // Depth 12 is looked at, depth 13 no more.
  fs::path deep = r;
  // Eleven levels of "d" put "twelve" at depth 12 and "x/thirteen" at depth 13, one on each side
  // of the limit.
  for (int i = 1; i <= 11; ++i) deep /= "d";
  MakeSave(deep / "twelve");
  MakeSave(deep / "x/thirteen");
  EXPECT_EQ(Found(r), (std::vector<std::string>{"tree/d/d/d/d/d/d/d/d/d/d/d/twelve", "tree/outer"}))
      << "equal candidates keep the order they were found in";
}

TEST_F(Saves, AChosenFolderInsideASaveFolderFindsTheSaveFolderAbove) {
  MakeSave(root_ / "card/title");
  fs::create_directories(root_ / "card/title/a/b/c/d");
  // From c the save folder is three steps up: b, a, title. From d it would take a fourth.
  EXPECT_EQ(Found(root_ / "card/title/a/b/c"), (std::vector<std::string>{"card/title"}));
  EXPECT_TRUE(Found(root_ / "card/title/a/b/c/d").empty()) << "only three folders up";
}

TEST_F(Saves, TheGamesOwnSaveAreaIsNeverACandidate) {
  std::string excluded = CanonicalFolderText(root_ / "user/native-save");
  // The area is compared by whole path parts after tidying, so a trailing slash or "/./" doesn't
  // get round it. "native-save-old" merely begins with the same letters and is kept, as are the
  // folders above the area.
  struct Case {
    const char* folder;
    bool kept;
  } cases[] = {
      {"user/native-save", false},
      {"user/native-save/savedata", false},
      {"user/native-save/savedata/", false},
      {"user/./native-save/savedata/x", false},
      {"user/native-save-old", true},
      {"user/native", true},
      {"user", true},
  };
  for (const Case& c : cases) {
    std::vector<SaveCandidate> list;
    SaveFolderInfo info;
    info.folder = root_ / c.folder;
    // Marked as holding a save, so the location is the only thing that can turn it down. Nothing
    // needs to exist on disk for this.
    info.has_save = 1;
    AddSaveCandidate(list, info, excluded);
    EXPECT_EQ(list.size(), c.kept ? 1u : 0u) << c.folder;
  }
}

TEST_F(Saves, ThreadOffersASaveFolderChosenDirectly) {
  MakeSave(root_ / "pick", "GameData.bin");
  SavesSearchThread((root_ / "pick").string());
  Result r = State();
  EXPECT_EQ(r.state, kSavesFound);
  EXPECT_EQ(r.source, (root_ / "pick").string());
  // Pins the singular form and the time, cut to minutes.
  EXPECT_EQ(r.found, "1 save file, last saved 2026-03-04 05:06.");
  EXPECT_EQ(r.status, "");
  EXPECT_TRUE(r.dirty);
}

TEST_F(Saves, ThreadCountsTheOtherSaveFolders) {
  struct Case {
    int folders;
    const char* tail;
  } cases[] = {
      {2, ". Another save folder is there too: to import it instead, choose its folder."},
      {4, ". 3 other save folders are there too: to import one of them, choose its folder."},
  };
  for (const Case& c : cases) {
    // A folder of its own for each row, so the saves of the first row are not counted in the
    // second.
    fs::path pick = root_ / ("pick" + std::to_string(c.folders));
    // The saves are all alike, so the text is the same whichever one is offered, and the count
    // names the others: 4 folders give 3.
    for (int i = 0; i < c.folders; ++i) MakeSave(pick / std::to_string(i));
    SavesSearchThread(pick.string());
    Result r = State();
    EXPECT_EQ(r.state, kSavesFound);
    EXPECT_EQ(r.found, std::string("1 save file, last saved 2026-03-04 05:06") + c.tail);
  }
}

TEST_F(Saves, ThreadMovesUpToTheEmulatorsUserFolder) {
  fs::path emu = root_ / "emu";
  MakeSave(emu / "sdmc/Nintendo 3DS/title/00040000/000a7200/data/00000001");
  // The chosen folder is inside the emulator's tree but holds no save, nor does a folder just
  // above it. The search has to go up to the folder that contains sdmc and start again from there.
  fs::create_directories(emu / "sdmc/Nintendo 3DS/other/empty");
  SavesSearchThread((emu / "sdmc/Nintendo 3DS/other/empty").string());
  Result r = State();
  EXPECT_EQ(r.state, kSavesFound);
  EXPECT_EQ(r.source, (emu / "sdmc/Nintendo 3DS/title/00040000/000a7200/data/00000001").string());
  EXPECT_EQ(r.found,
            "There are none in the folder you chose: these are from the user folder it "
            "is in, " +
                emu.string() + ". 1 save file, last saved 2026-03-04 05:06.");
}

TEST_F(Saves, ThreadFindsNothingInTheGamesOwnSaveArea) {
  // A real save lies in the chosen folder, so the failure comes from leaving out the game's own
  // area. Otherwise the game's saves could be offered for import over themselves.
  MakeSave(dest_);
  std::string chosen = (root_ / "user/native-save").string();
  SavesSearchThread(chosen);
  Result r = State();
  EXPECT_EQ(r.state, kSavesFailed);
  EXPECT_EQ(r.source, "");
  EXPECT_EQ(r.status, "No Brambleton saves were found in " + chosen +
                          ". Choose a Checkpoint or JKSM backup of the game, or the folder of a "
                          "3DS emulator that has played it.");
}

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------

TEST_F(Saves, ImportBacksUpTheCurrentSavesWholeAndPutsTheNewOnesInPlace) {
  MakeSave(dest_, "gamedata.bin", kSaved, "old");
  MakeSave(dest_ / "sub", "extra.bin", kSaved, "old extra");
  // A relative link, which the backup has to keep as a link with the same target.
  fs::create_symlink("gamedata.bin", dest_ / "link");
  fs::path source = root_ / "backup/0x00A72";
  MakeSave(source, "GameData.bin", kSaved, "new");
  MakeSave(source / "nested", "more.bin", kSaved, "new more");
  // Taken before the import, since the old tree is about to be replaced.
  std::vector<std::string> old = Listing(dest_);
  std::vector<std::string> incoming = Listing(source);

  Offer(source);
  ImportSaves();

  ASSERT_TRUE(fs::is_directory(backups_));
  auto it = fs::directory_iterator(backups_);
  fs::path backup = it->path();
  // Moving on from the first entry must reach the end, which proves there is exactly one backup.
  EXPECT_EQ(++it, fs::directory_iterator()) << "one backup";
  EXPECT_EQ(Listing(backup / "savedata"), old) << "the backup keeps files and links as they were";
  // Equal to the source and nothing more: the old "sub/extra.bin" is gone, so the import replaces
  // the folder and doesn't merge into it.
  EXPECT_EQ(Listing(dest_), incoming);
  EXPECT_EQ(Listing(source), incoming) << "the source is left alone";
  // The new saves are gathered under ".import" and the old ones stand aside as ".previous" during
  // the swap. Neither may be left over.
  EXPECT_FALSE(fs::exists(dest_.string() + ".import"));
  EXPECT_FALSE(fs::exists(dest_.string() + ".previous"));
  Result r = State();
  EXPECT_EQ(r.state, kSavesImported);
  EXPECT_EQ(r.status, "Saves imported. The previous ones are in " + backup.string() + ".");
  // A finished import uses up the offer, so another one needs a new search.
  EXPECT_EQ(r.source, "");
  EXPECT_EQ(r.found, "");
  EXPECT_TRUE(r.dirty);
}

TEST_F(Saves, NothingToKeepMeansNoBackup) {
  fs::path source = root_ / "src";
  MakeSave(source, "gamedata.bin", kSaved, "new");
  for (bool empty_folder : {false, true}) {
    // Clears the backups along with the saves, so the second round can't be judged by what the
    // first left.
    fs::remove_all(root_ / "user");
    if (empty_folder) fs::create_directories(dest_);
    Offer(source);
    ImportSaves();
    EXPECT_EQ(State().status, "Saves imported.") << empty_folder;
    EXPECT_EQ(read_file((dest_ / "gamedata.bin").string()), "new");
    EXPECT_FALSE(fs::exists(backups_));
  }
}

TEST_F(Saves, ALoneFileWhereTheSaveFolderBelongsIsKept) {
  fs::create_directories(dest_.parent_path());
  // Something other than a folder is in the way. It is still the user's data, so it is backed up
  // under the same name before the import takes its place.
  write_file(dest_.string(), "not a folder");
  fs::path source = root_ / "src";
  MakeSave(source, "gamedata.bin", kSaved, "new");
  Offer(source);
  ImportSaves();
  ASSERT_EQ(State().state, kSavesImported);
  fs::path backup = fs::directory_iterator(backups_)->path();
  EXPECT_EQ(read_file((backup / "savedata").string()), "not a folder");
  EXPECT_EQ(read_file((dest_ / "gamedata.bin").string()), "new");
}

TEST_F(Saves, LinksInTheSourceAreFollowedToFilesOnly) {
  fs::path source = root_ / "src";
  MakeSave(source, "gamedata.bin", kSaved, "new");
  MakeSave(root_ / "outside", "shared.bin", kSaved, "shared");
  fs::create_symlink(root_ / "outside/shared.bin", source / "shared.bin");
  // Leads back into the source itself, so following folder links would copy without end. The
  // dangling link below has nothing to copy and must be passed over without failing the import.
  fs::create_directory_symlink(source, source / "loop");
  fs::create_symlink(root_ / "nowhere", source / "dangling");
  Offer(source);
  ImportSaves();
  EXPECT_EQ(State().state, kSavesImported);
  // Listing would show a link as "->". The "=" proves that shared.bin arrived as a file with its
  // own text, which no longer depends on the folder outside.
  EXPECT_EQ(Listing(dest_),
            (std::vector<std::string>{"gamedata.bin = new", "shared.bin = shared"}));
}

TEST_F(Saves, AnImportThatFailsLeavesTheSavesAsTheyWere) {
  // One row for each step that can fail, in the terms the fault hook is called with: the step's
  // name and the path being worked on.
  struct Case {
    const char* step;
    // An empty text is found in any path, so the two rename rows fail at that step whatever the
    // path. "savedata/b" hits the backup's copying but not the gathering of the new saves, whose
    // folder is "savedata.import".
    const char* path_part;  // the fault hits the first path holding this
    const char* message;    // the status begins with it
    bool backup_kept;
  } cases[] = {
      {"copy", "src/b", "Could not copy the saves (", false},
      {"copy", "savedata/b", "Could not back up the current saves (", false},
      {"rename-aside", "", "Could not replace the saves in ", true},
      {"rename-in", "", "Could not move the imported saves into place (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.path_part);
    fs::remove_all(root_ / "user");
    fs::remove_all(root_ / "src");
    MakeSave(dest_, "gamedata.bin", kSaved, "old");
    MakeSave(dest_, "b.bin", kSaved, "old b");
    MakeSave(dest_, "c.bin", kSaved, "old c");
    fs::path source = root_ / "src";
    MakeSave(source, "gamedata.bin", kSaved, "new");
    MakeSave(source, "b.bin", kSaved, "new b");
    std::vector<std::string> old = Listing(dest_);
    SetSavesFaultForTests([&](const char* step, const fs::path& path) {
      if (std::string(step) == c.step && path.string().find(c.path_part) != std::string::npos) {
        return std::make_error_code(std::errc::io_error);
      }
      // A default error_code means no fault, so the other steps are carried out for real.
      return std::error_code();
    });
    Offer(source);
    ImportSaves();
    Result r = State();
    EXPECT_EQ(r.state, kSavesFailed);
    EXPECT_TRUE(r.status.starts_with(c.message)) << r.status;
    // The offer is dropped after a failure too, not just after a success.
    EXPECT_EQ(r.source, "");
    EXPECT_EQ(Listing(dest_), old);
    EXPECT_FALSE(fs::exists(dest_.string() + ".import"));
    // By the time of the renames the backup is complete, so it is kept even though the import
    // failed. A failure while copying comes before that, and a part of a backup would only
    // mislead.
    if (c.backup_kept) {
      ASSERT_TRUE(fs::exists(backups_));
      EXPECT_EQ(Listing(fs::directory_iterator(backups_)->path() / "savedata"), old);
    } else {
      EXPECT_TRUE(!fs::exists(backups_) || fs::is_empty(backups_)) << "no half backup left";
    }
  }
  // Left from the last row: the reason in brackets is the system's text for the error the hook
  // returned.
  EXPECT_EQ(State().status, "Could not move the imported saves into place (Input/output error).");
}

TEST_F(Saves, ImportRefusedWhileAGameRunsOrWithoutAnOffer) {
  MakeSave(dest_, "gamedata.bin", kSaved, "old");
  fs::path source = root_ / "src";
  MakeSave(source, "gamedata.bin", kSaved, "new");
  struct Case {
    bool game_running;
    int32_t state;
  } cases[] = {{true, kSavesFound}, {false, kSavesFailed}, {false, kSavesIdle}};
  for (const Case& c : cases) {
    // Offer sets kSavesFound, so the row's own state has to be written after it. The first row has
    // a valid offer and is stopped by the running game alone; the other two have a source but not
    // the right state.
    Offer(source);
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.game_running = c.game_running;
      launcher_state.saves_state = c.state;
    }
    ImportSaves();
    EXPECT_EQ(read_file((dest_ / "gamedata.bin").string()), "old");
    // A refusal changes nothing: state and source stay, so an offer made while the game runs is
    // still there afterwards.
    EXPECT_EQ(State().state, c.state);
    EXPECT_EQ(State().source, source.string());
  }
  EXPECT_FALSE(fs::exists(backups_));
}

TEST_F(Saves, BackupNamesWithinOneSecondGetANumber) {
  fs::path want = backups_ / "2026-03-04_05-06-07";
  // Only chooses a name and creates nothing, so the test makes each folder itself before asking
  // again. The first name has no number, and the next ones count on from _2.
  EXPECT_EQ(ChooseBackupFolder(backups_, kSaved), want);
  fs::create_directories(want);
  EXPECT_EQ(ChooseBackupFolder(backups_, kSaved), want.string() + "_2");
  fs::create_directories(want.string() + "_2");
  EXPECT_EQ(ChooseBackupFolder(backups_, kSaved), want.string() + "_3");
}

}  // namespace
