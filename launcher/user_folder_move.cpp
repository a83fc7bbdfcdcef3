// Moving the user folder to another base folder without ever leaving a half
// copy in its place: copy beside the target, check the copy, set an older
// folder aside, then rename the copy in. The source is never changed.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

// Sets both the read size and the rhythm of the progress calls, which come once per block: a 10
// MiB file is copied as 4, 4 and 2 MiB and reports three times.
constexpr size_t kCopyBlock = 4194304;  // 4 MiB
// Marks cache copies that are not yet in place. A name with it no longer ends in ".bin", so
// ListCacheFiles passes over such leftovers.
constexpr const char* kMovingSuffix = ".moving";

struct FolderSize {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

// The renderers' caches beside the user folder travel with it.
bool IsCacheName(const std::string& name) {
  // The two fixed parts take 8 characters, so something must stand between them: "zum_a.bin" (9)
  // passes, "zum_.bin" (8) does not.
  return name.size() > 8 && name.starts_with("zum_") && name.ends_with(".bin");
}

// Looks at the folder's own entries only, not below them. A folder that cannot be read gives an
// empty or shortened list, not an error.
std::vector<fs::path> ListCacheFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (IsCacheName(it->path().filename().string()) && it->is_regular_file(type_ec))
      files.push_back(it->path());
  }
  return files;
}

// Links to folders are kept as links by the copy, so they are not entered.
FolderSize MeasureUserFolder(const fs::path& base) {
  FolderSize size;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base / "user", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code file_ec;
    // This test follows links, so a link to a file counts with its target's size, just as the copy
    // turns it into a real file. Sockets and dangling links are left out here and by the copy,
    // which keeps the two counts comparable.
    if (!it->is_regular_file(file_ec)) continue;
    uint64_t bytes = it->file_size(file_ec);
    if (file_ec) continue;
    size.bytes += bytes;
    ++size.files;
  }
  for (const fs::path& cache : ListCacheFiles(base)) {
    std::error_code file_ec;
    uint64_t bytes = fs::file_size(cache, file_ec);
    size.bytes += file_ec ? 0 : bytes;
    ++size.files;
  }
  return size;
}

// One instance runs through the whole move, so the callback sees bytes over all files, not per
// file. The pointer must be set before CopyFileChecked uses it; the callback it points to may be
// empty.
struct CopyProgress {
  uint64_t copied = 0;
  uint64_t total = 0;
  const MoveProgress* callback = nullptr;
};

// "" or the words that follow the file's name in the message.
std::string CopyFileChecked(const fs::path& from, const fs::path& to, CopyProgress& progress) {
  static thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kCopyBlock);
  const char* const kFull = "could not be written (the place is full or was taken out)";
  std::ifstream in(from, std::ios::binary);
  if (!in) return "could not be read";
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return "could not be written";
  uint64_t done = 0;
  while (in) {
    in.read(buffer.get(), std::streamsize(kCopyBlock));
    // The last, short block sets the fail state but still delivers its bytes, so the count decides
    // what is written and the loop test ends the copy afterwards.
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    if (!out.write(buffer.get(), n)) return kFull;
    done += uint64_t(n);
    progress.copied += uint64_t(n);
    if (*progress.callback) (*progress.callback)(progress.copied, progress.total);
  }
  if (in.bad() || !in.eof()) return "could not be read";
  // Buffered bytes may reach the disk only on closing, so a full disk can first show here and the
  // stream is tested once more.
  out.close();
  if (!out) return kFull;
  std::error_code from_ec, to_ec;
  const uint64_t from_size = fs::file_size(from, from_ec), to_size = fs::file_size(to, to_ec);
  // Comparing the bytes read with both sizes also catches a source that grew or shrank during the
  // copy.
  if (from_ec || to_ec || done != from_size || done != to_size) return "was not copied whole";
  std::error_code time_ec;
  fs::last_write_time(to, fs::last_write_time(from, time_ec), time_ec);
  return "";
}

// Hands the message back so that a caller can clean up and return in one step. It removes only the
// unfinished names; caches already at the target under their final names stay.
std::string CleanUpFailedMove(const fs::path& moving, const fs::path& source_base,
                              const fs::path& target_base, const std::string& message) {
  std::error_code ec;
  fs::remove_all(moving, ec);
  for (const fs::path& cache : ListCacheFiles(source_base))
    fs::remove(target_base / (cache.filename().string() + kMovingSuffix), ec);
  return message;
}

std::string LocalStamp() {
  time_t now = time(nullptr);
  struct tm local;
  char text[32] = "";
  if (localtime_r(&now, &local)) strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return text;
}

// The folder itself or anything under it.
bool IsWithin(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // Resolves links in the part that exists and accepts a tail that does not, since the target may
  // not have been created yet.
  const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  auto pi = p.begin();
  // Compares whole path components: "/a/user2" is not within "/a/user", though a plain text prefix
  // test would say so.
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// Moves the game-file path along when the game file lay in the old user folder.
void FixGamePath(const fs::path& old_user, const fs::path& new_user) {
  const fs::path file = new_user / "qm" / "game-path.txt";
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return;
  in.close();
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n'))
    line.pop_back();
  // The slash belongs to the prefix so that the rest stays relative; joining an absolute path
  // would discard new_user. With "/a/user" moved to "/b/user", "/a/user/game/x" becomes
  // "/b/user/game/x".
  const std::string prefix = old_user.string() + "/";
  if (!line.starts_with(prefix)) return;
  WriteTextFile(file, (new_user / line.substr(prefix.size())).string() + "\n");
}

}  // namespace

// Units are powers of 1024, with the change to GB at 1073741824 bytes; 1610612736 gives "1.5 GB".
std::string FormatSize(uint64_t bytes) {
  char text[48];
  if (bytes < 1073741824ull)
    snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1048576.0 + 0.5);
  else
    snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1073741824.0);
  return text;
}

// Returns "" on success, else a sentence for the user. The source stays on success too, so
// deleting it is a separate call to RemoveOldUserFolder. When set_aside is given, it receives the
// new name of an older folder found at the target, which RestoreUserFolder can put back.
std::string MoveUserFolder(const fs::path& source_base, const fs::path& target_base,
                           const MoveProgress& progress, fs::path* set_aside) {
  if (set_aside) set_aside->clear();
  std::error_code ec;
  const fs::path source_user = source_base / "user";
  if (!fs::is_directory(source_user, ec))
    return "There is no user folder at " + source_user.string() + ".";
  // Recognises the same folder through links or another spelling. A target that does not exist yet
  // only sets ec, and the move goes on.
  if (fs::equivalent(source_base, target_base, ec)) return "The user folder is there already.";
  // The copy would land in what it copies and never end.
  if (IsWithin(target_base, source_user))
    return "The user folder cannot be moved into itself (" + target_base.string() + ").";

  fs::create_directories(target_base, ec);
  const FolderSize measured = MeasureUserFolder(source_base);
  // Needs an existing path, hence the folder is made first. If the free space cannot be learned,
  // the move is tried anyway.
  const fs::space_info space = fs::space(target_base, ec);
  if (!ec && space.available < measured.bytes + kRoomToSpare) {
    return "Not enough room: the user folder takes " + FormatSize(measured.bytes) + ", and " +
           FormatSize(space.available) + " is free there.";
  }

  const fs::path moving = target_base / "user.moving";
  auto fail = [&](const std::string& message) {
    return CleanUpFailedMove(moving, source_base, target_base, message);
  };
  // Files left by an interrupted move would be counted in the check below and make it fail.
  fs::remove_all(moving, ec);
  // create_directories also returns false when the folder already exists, so the second test tells
  // that from a real failure.
  if (!fs::create_directories(moving, ec) && !fs::is_directory(moving)) {
    return fail("Could not make a folder at " + target_base.string() + " (" + ec.message() + ").");
  }

  CopyProgress copy{0, measured.bytes, &progress};
  uint64_t copied_files = 0;
  fs::recursive_directory_iterator it(source_user, ec), end;
  // A failed step turns the iterator into the end. Testing ec as well enters the body once more,
  // so the error is reported and not taken for a finished copy.
  for (; it != end || ec; it.increment(ec)) {
    if (ec) return fail("Could not read the user folder (" + ec.message() + ").");
    const fs::path relative = it->path().lexically_relative(source_user);
    const fs::path to = moving / relative;
    std::error_code entry_ec;
    // Must come before the plain folder test, which follows links and would accept this entry too.
    if (it->is_symlink(entry_ec) && it->is_directory(entry_ec)) {
      // What the user linked in stays a link to the same place, not an empty folder.
      fs::copy_symlink(it->path(), to, entry_ec);
      if (entry_ec)
        return fail("Could not make " + relative.string() + " there (" + entry_ec.message() + ").");
    } else if (it->is_directory(entry_ec)) {
      // The iterator gives a folder before its contents, so the parent of each later entry is
      // already there. Empty folders are kept this way as well.
      fs::create_directories(to, entry_ec);
      if (entry_ec)
        return fail("Could not make " + relative.string() + " there (" + entry_ec.message() + ").");
    } else if (it->is_regular_file(entry_ec)) {
      std::string problem = CopyFileChecked(it->path(), to, copy);
      if (!problem.empty()) return fail(relative.string() + " " + problem + ".");
      ++copied_files;
    }
  }

  const std::vector<fs::path> caches = ListCacheFiles(source_base);
  // The suffix keeps the target's own caches untouched until the folder is in place.
  for (const fs::path& cache : caches) {
    const std::string name = cache.filename().string();
    std::string problem = CopyFileChecked(cache, target_base / (name + kMovingSuffix), copy);
    if (!problem.empty()) return fail(name + " " + problem + ".");
    ++copied_files;
  }

  // A second pass over what is really on the disk; it compares sizes, not contents.
  uint64_t found = 0;
  for (fs::recursive_directory_iterator check(moving, ec); !ec && check != end;
       check.increment(ec)) {
    std::error_code file_ec;
    if (!check->is_regular_file(file_ec)) continue;
    const fs::path relative = check->path().lexically_relative(moving);
    std::error_code a_ec, b_ec;
    const uint64_t copy_size = check->file_size(a_ec);
    const uint64_t original = fs::file_size(source_user / relative, b_ec);
    if (a_ec || b_ec || copy_size != original)
      return fail(relative.string() + " is not the same size as the original.");
    ++found;
  }
  const uint64_t cache_count = ListCacheFiles(source_base).size();
  // copied_files includes the caches, while found covers only the folder. With 10 files and 2
  // caches, measured and copied are both 12, and found is 10 + 2. A file added to the source after
  // measuring makes the move fail here.
  if (copied_files != measured.files || found + cache_count != measured.files) {
    return fail("The copy has " + std::to_string(found) + " files of " +
                std::to_string(measured.files) + ".");
  }

  const fs::path target_user = target_base / "user";
  fs::path aside;
  // Looks at the entry itself, so even a dangling link named "user" is set aside.
  if (fs::exists(fs::symlink_status(target_user, ec))) {
    aside = target_base / ("user-before-" + LocalStamp());
    fs::rename(target_user, aside, ec);
    if (ec) {
      return fail("A user folder is at " + target_user.string() +
                  " already, and it could not be set aside (" + ec.message() + ").");
    }
    if (set_aside) *set_aside = aside;
  }
  fs::rename(moving, target_user, ec);
  if (ec) {
    const std::string error = ec.message();
    std::error_code back_ec;
    if (set_aside && !set_aside->empty()) fs::rename(*set_aside, target_user, back_ec);
    return fail("The copy could not be put in place (" + error + ").");
  }

  // The folder is in place by now, so a cache that cannot be renamed does not fail the move.
  for (const fs::path& cache : caches) {
    const std::string name = cache.filename().string();
    std::error_code cache_ec;
    fs::remove(target_base / name, cache_ec);
    fs::rename(target_base / (name + kMovingSuffix), target_base / name, cache_ec);
  }
  FixGamePath(source_user, target_user);
  return "";
}

// Deletes without looking for a copy, so call it only after MoveUserFolder has returned "". Only a
// remaining user folder is reported, not a remaining cache.
std::string RemoveOldUserFolder(const fs::path& base) {
  std::error_code ec;
  fs::remove_all(base / "user", ec);
  for (const fs::path& cache : ListCacheFiles(base)) fs::remove(cache, ec);
  if (fs::exists(fs::symlink_status(base / "user", ec)))
    return "Some of the old user folder at " + (base / "user").string() + " could not be removed.";
  return "";
}

// Undoes a move at the target base. The present folder goes first because a rename cannot replace
// a filled one; with an empty set_aside nothing takes its place.
void RestoreUserFolder(const fs::path& base, const fs::path& set_aside) {
  std::error_code ec;
  fs::remove_all(base / "user", ec);
  if (!set_aside.empty()) fs::rename(set_aside, base / "user", ec);
}

}  // namespace QM
