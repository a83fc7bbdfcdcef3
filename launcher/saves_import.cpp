// Bringing saves over from a 3DS backup or another emulator's user folder:
// the search that finds the game's save folders and the import that puts one
// in place of ours, keeping a copy of what it replaces.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// Finds folders that hold the game's saves, then swaps a chosen one in for the launcher's own. The
// search ranks what it finds and publishes the best match in launcher_state as kSavesFound. The
// import starts only from that state: it copies the source to a staging folder, backs up what is
// there, renames the old saves aside and renames the new ones in. The slow file work runs without
// launcher_mutex, which is taken again to report the result. File errors travel as error codes and
// end as a status message.
constexpr int kMaxFolders = 20000;
// Depth counts from 0 at the search root, so a folder at depth 12 is still scanned for a save but
// its subfolders are not.
constexpr int kMaxDepth = 12;

// For each release: the low 32 bits of its program id, and those bits >> 8.
constexpr const char* kGameIds[] = {"000a7200", "0x00a72",  "000a7100",
                                    "0x00a71",  "000a7300", "0x00a73"};

std::function<std::error_code(const char*, const fs::path&)> fault_hook;

// Asked just before a file step, named "copy", "rename-aside" or "rename-in". A nonzero code makes
// the caller skip the step and take its failure path; with no hook set the answer is success.
std::error_code Fault(const char* step, const fs::path& path) {
  return fault_hook ? fault_hook(step, path) : std::error_code();
}

// Changes ASCII letters alone, so the other bytes of UTF-8 names stay as they are.
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

std::string LocalTime(time_t when, const char* format) {
  struct tm parts {};
  localtime_r(&when, &parts);
  char text[64];
  // strftime gives 0 when the text does not fit, which makes the result an empty string.
  size_t n = strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

time_t FileTicksToTime(int64_t ticks) {
  if (ticks == INT64_MIN) return 0;  // no time could be read; the shift below would overflow
  auto file_time = fs::file_time_type(fs::file_time_type::duration(ticks));
  // The file clock may count from another epoch than the system clock, so the ticks must be
  // converted before they can serve as a time_t.
  auto sys = std::chrono::file_clock::to_sys(file_time);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

// Absolute, without "." or ".." and without a trailing '/', so that its
// parents are the folders above it.
fs::path Tidy(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) p = folder;
  p = p.lexically_normal();
  // "/a/b/" still has an empty filename after normalising, and its parent is "/a/b"; the second
  // test leaves a bare "/" alone.
  if (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p;
}

void RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Copies the tree under from into to (made first). Links to files are
// copied as the files they name when importing; a backup keeps every link as
// a link, since that is exactly what the replaced folder held. Links to
// folders are never followed (a loop would copy without end), and sockets or
// pipes hold no save data.
std::error_code CopyTree(const fs::path& from, const fs::path& to, bool keep_links) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec;
  // A folder that cannot be listed leaves ec set, so the loop is skipped and the error returned at
  // the end.
  fs::directory_iterator it(from, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& src = it->path();
    fs::path dst = to / src.filename();
    fs::file_status st = fs::symlink_status(src, ec);
    if (ec) return ec;
    if (fs::is_symlink(st)) {
      if (keep_links) {
        fs::copy_symlink(src, dst, ec);
        if (ec) return ec;
        continue;
      }
      // A separate code, so that a dangling link is passed over instead of failing the whole copy.
      std::error_code tec;
      st = fs::status(src, tec);
      if (tec || !fs::is_regular_file(st)) continue;
    }
    if (fs::is_directory(st)) {
      ec = CopyTree(src, dst, keep_links);
    } else if (fs::is_regular_file(st)) {
      ec = Fault("copy", src);
      // Without options copy_file refuses to overwrite, so the target must not hold a file of that
      // name yet.
      if (!ec) fs::copy_file(src, dst, ec);
    }
    if (ec) return ec;
  }
  return ec;
}

// Something is there, a dangling link included.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void SetSavesFaultForTests(std::function<std::error_code(const char*, const fs::path&)> hook) {
  fault_hook = std::move(hook);
}

void AddSaveCandidate(std::vector<SaveCandidate>& list, const SaveFolderInfo& info,
                      const std::string& excluded) {
  std::string text = CanonicalFolderText(info.folder);
  // The separator test keeps whole names apart: with "/u/qm" excluded, "/u/qm/old" is dropped but
  // "/u/qm2" stays.
  if (text == excluded || (text.size() > excluded.size() && text.starts_with(excluded) &&
                           (text[excluded.size()] == '/' || text[excluded.size()] == '\\'))) {
    return;
  }
  SaveCandidate c;
  static_cast<SaveFolderInfo&>(c) = info;
  std::string lower = Lowered(info.folder.string());
  // The whole path is searched, so an id in the name of a parent folder counts too.
  c.matches_game = std::any_of(std::begin(kGameIds), std::end(kGameIds),
                               [&](const char* id) { return lower.find(id) != std::string::npos; });
  c.in_backups = lower.find("save-backups") != std::string::npos;
  list.push_back(std::move(c));
}

// Walks down from root with an explicit stack. If that finds nothing it tries up to three folders
// above, for a root that lies inside a save folder. The result is sorted best first, and
// SavesSearchThread relies on element 0 being the one to offer.
std::vector<SaveCandidate> FindSaveFolders(const fs::path& root) {
  std::vector<SaveCandidate> found;
  std::string excluded = CanonicalFolderText(SavesFolder().parent_path());
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  int examined = 0;
  while (!stack.empty() && examined < kMaxFolders) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    ++examined;
    SaveFolderInfo info = ScanSaveFolder(folder);
    if (info.has_save) {
      AddSaveCandidate(found, info, excluded);
      // A folder with a save is not searched further down, even when AddSaveCandidate has turned
      // it away.
      continue;
    }
    if (depth >= kMaxDepth) continue;
    // An error while listing ends this folder alone; the walk goes on with the rest of the stack.
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      // Never through a link: a link to an ancestor would walk in circles.
      if (it->is_symlink(sec) || !it->is_directory(sec)) continue;
      stack.emplace_back(it->path(), depth + 1);
    }
  }
  if (found.empty()) {
    fs::path at = Tidy(root);
    for (int i = 0; i < 3 && at.has_relative_path() && at.parent_path() != at; ++i) {
      at = at.parent_path();
      SaveFolderInfo info = ScanSaveFolder(at);
      if (info.has_save) {
        AddSaveCandidate(found, info, excluded);
        // Stops at the nearest folder with a save, whether or not it was accepted.
        break;
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const SaveCandidate& a, const SaveCandidate& b) {
    // A game id in the path outweighs the rest, then being outside save-backups, then the newer
    // write. Ties keep the order of the walk.
    if (a.matches_game != b.matches_game) return a.matches_game;
    if (a.in_backups != b.in_backups) return !a.in_backups;
    return a.newest_write > b.newest_write;
  });
  return found;
}

// Searches the chosen folder first and, if that gives nothing, an enclosing user folder.
// launcher_state is touched only at the end, so the lock is free during a long search.
void SavesSearchThread(std::string folder) {
  fs::path chosen = Tidy(folder);
  std::vector<SaveCandidate> found = FindSaveFolders(chosen);
  fs::path enclosing;
  if (found.empty()) {
    fs::path at = chosen;
    for (int i = 0; i < 12 && at.has_relative_path() && at.parent_path() != at; ++i) {
      at = at.parent_path();
      std::error_code sec;
      // Either subfolder marks a user folder. The climb ends at the first one, even if searching
      // it brings nothing.
      if (fs::is_directory(at / "sdmc", sec) || fs::is_directory(at / "native-save", sec)) {
        std::vector<SaveCandidate> there = FindSaveFolders(at);
        if (!there.empty()) {
          found = std::move(there);
          enclosing = at;
        }
        break;
      }
    }
  }
  if (found.empty()) {
    fprintf(stderr, "launcher: saves: none found\n");
  } else {
    fprintf(stderr, "launcher: saves: %d in %s (%zu found)\n", found[0].has_save,
            found[0].folder.c_str(), found.size());
  }
  std::string text;
  if (!found.empty()) {
    const SaveCandidate& best = found[0];
    if (!enclosing.empty()) {
      text = "There are none in the folder you chose: these are from the user folder it is in, " +
             enclosing.string() + ". ";
    }
    text += std::to_string(best.has_save) + (best.has_save == 1 ? " save file" : " save files") +
            ", last saved " + LocalTime(FileTicksToTime(best.newest_write), "%Y-%m-%d %H:%M") + ".";
    if (found.size() == 2) {
      text += " Another save folder is there too: to import it instead, choose its folder.";
    } else if (found.size() > 2) {
      text += " " + std::to_string(found.size() - 1) +
              " other save folders are there too: to import one of them, choose its folder.";
    }
  }
  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  s.view_dirty = true;
  if (found.empty()) {
    s.saves_state = kSavesFailed;
    s.saves_status = "No Brambleton saves were found in " + folder +
                     ". Choose a Checkpoint or JKSM backup of the game, or the folder of a 3DS "
                     "emulator that has played it.";
  } else {
    s.saves_state = kSavesFound;
    s.saves_source = found[0].folder;
    s.saves_status.clear();
    s.saves_found = std::move(text);
  }
}

// A second backup within the same second gets the ending _2, a third _3. If the check itself fails
// the path is returned as it is, and creating the folder then has to report the error.
fs::path ChooseBackupFolder(const fs::path& backups, time_t now) {
  std::string name = LocalTime(now, "%Y-%m-%d_%H-%M-%S");
  fs::path path = backups / name;
  for (int n = 2;; ++n) {
    std::error_code ec;
    bool taken = fs::exists(path, ec);
    if (ec || !taken) return path;
    path = backups / (name + "_" + std::to_string(n));
  }
}

void ImportSaves() {
  fs::path source;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    if (launcher_state.game_running || launcher_state.saves_state != kSavesFound) return;
    source = launcher_state.saves_source;
  }
  const fs::path dest = SavesFolder();
  // Both names extend dest itself, so they are its siblings and a rename can move a whole folder
  // without copying it.
  fs::path staging = dest;
  staging += ".import";
  fs::path previous = dest;
  previous += ".previous";
  // Leftovers of an interrupted import would get in the way of the copy and the renames below.
  RemoveAll(staging);
  RemoveAll(previous);

  // Empty means that no step has failed; each later stage runs only while it stays so.
  std::string message;
  fs::path backup;
  bool moved_aside = false;
  std::error_code ec = CopyTree(source, staging, false);
  if (ec) {
    RemoveAll(staging);
    message = "Could not copy the saves (" + ec.message() + ").";
  }
  if (message.empty()) {
    // Anything at dest but an empty folder is kept: a folder, a lone file or
    // a link are all something the user may miss.
    std::error_code dec;
    bool is_dir = fs::is_directory(dest, dec);
    // A folder that cannot be read does not count as empty, and so is backed up, not removed.
    bool empty_dir = is_dir && fs::is_empty(dest, dec) && !dec;
    if (Exists(dest) && !empty_dir) {
      backup = ChooseBackupFolder(UserFolder() / "qm" / "save-backups", time(nullptr));
      fs::path copy = backup / "savedata";
      std::error_code bec;
      if (is_dir) {
        bec = CopyTree(dest, copy, true);
      } else {
        fs::create_directories(backup, bec);
        if (!bec) fs::copy(dest, copy, fs::copy_options::copy_symlinks, bec);
      }
      if (bec) {
        // The saves were not touched: a half backup is only clutter.
        RemoveAll(staging);
        RemoveAll(backup);
        backup.clear();
        message = "Could not back up the current saves (" + bec.message() + ").";
      } else {
        std::error_code rec = Fault("rename-aside", dest);
        // Renamed and not deleted, so that the old saves can be put back if the last step fails.
        if (!rec) fs::rename(dest, previous, rec);
        if (rec) {
          RemoveAll(staging);
          message = "Could not replace the saves in " + dest.string() +
                    ". Is a window open on that folder?";
        } else {
          moved_aside = true;
        }
      }
    } else {
      RemoveAll(dest);
    }
  }
  if (message.empty()) {
    std::error_code rec;
    fs::create_directories(dest.parent_path(), rec);
    rec = Fault("rename-in", dest);
    if (!rec) fs::rename(staging, dest, rec);
    if (rec) {
      std::error_code back;
      // Undoes the rename aside. When nothing was moved, dest was missing or an empty folder, and
      // there is nothing to restore.
      if (moved_aside) fs::rename(previous, dest, back);
      RemoveAll(staging);
      message = "Could not move the imported saves into place (" + rec.message() + ").";
    } else {
      // The old saves go only once the new ones are in place; the copy in save-backups remains.
      RemoveAll(previous);
    }
  }
  fprintf(stderr, "launcher: saves: import from %s: %s\n", source.c_str(),
          message.empty() ? "done" : message.c_str());

  std::lock_guard<std::mutex> lock(launcher_mutex);
  LauncherState& s = launcher_state;
  if (!message.empty()) {
    s.saves_state = kSavesFailed;
    s.saves_status = message;
  } else {
    s.saves_state = kSavesImported;
    s.saves_status = backup.empty()
                         ? std::string("Saves imported.")
                         : "Saves imported. The previous ones are in " + backup.string() + ".";
  }
  // With the state moved on and the source cleared, another import needs a new search first.
  s.saves_source.clear();
  s.saves_found.clear();
  s.view_dirty = true;
}

}  // namespace QM
