// Sub-records of open files and directories: written with their session
// objects in the quick save, reopened on load, and closed with the session.
#include <cstring>

#include "hle/fs/fs_internal.h"
#include "hle/ipc.h"

int fs_save_session(KernelObject* session, StateWriter* w) {
  if (!session || !session->sub_record) return 0;
  uint32_t words[4];
  if (session->port == fs_file_row()) {
    auto* rec = static_cast<FsFileRecord*>(session->sub_record);
    std::lock_guard<std::mutex> lock(rec->lock);
    words[0] = 1;
    words[1] = rec->romfs;
    words[2] = rec->write;
    words[3] = rec->romfs ? rec->open : (rec->file ? 1 : 0);
    state_put(w, words, sizeof words);
    state_put(w, rec->path, sizeof rec->path);
    return 1;
  }
  if (session->port == fs_dir_row()) {
    auto* rec = static_cast<FsDirRecord*>(session->sub_record);
    std::lock_guard<std::mutex> lock(rec->lock);
    words[0] = 2;
    words[1] = 0;
    words[2] = 0;
    words[3] = rec->dir ? 1 : 0;
    state_put(w, words, sizeof words);
    state_put(w, rec->path, sizeof rec->path);
    return 1;
  }
  return 0;
}

namespace {

// A file record's host path must be one the guest could have opened: a file
// in a folder archive of the save folder, or a system data file to read.
bool saved_file_path_ok(const char* path, bool write) {
  for (const char* folder : {"savedata", "extdata", "sdmc"}) {
    const char* rest = fs_saved_folder_rest(path, folder);
    if (rest && rest[0]) return true;
  }
  return !write && fs_is_system_title_file(path);
}

}  // namespace

int fs_load_session(KernelObject* session, const char*, StateReader* r) {
  uint32_t words[4] = {};
  state_get(r, words, sizeof words);
  if (r->damaged || !session) return -1;
  if (words[0] == 1) {
    char path[FS_FILE_PATH_MAX];
    state_get(r, path, sizeof path);
    if (r->damaged) return -1;
    path[sizeof path - 1] = 0;
    // The RomFS is read from the dump: its record names no host file.
    if (!words[1] && !saved_file_path_ok(path, words[2] != 0)) {
      r->damaged = 1;
      return -1;
    }
    if (r->check) return 0;
    auto* rec = session->port == fs_file_row() ? static_cast<FsFileRecord*>(session->sub_record)
                                               : nullptr;
    if (!rec) rec = new FsFileRecord;
    std::lock_guard<std::mutex> lock(rec->lock);
    if (rec->file) fclose(rec->file);
    rec->file = nullptr;
    rec->romfs = words[1] ? 1 : 0;
    rec->write = words[2] ? 1 : 0;
    rec->open = 0;
    memcpy(rec->path, path, sizeof path);
    if (rec->romfs) {
      rec->open = words[3] ? 1 : 0;
      if (rec->open && !native_game_dump) fprintf(stderr, "state: %s could not be opened again\n", "the RomFS");
    } else if (words[3]) {
      rec->file = fs_open_regular(rec->path, rec->write ? "r+b" : "rb");
      if (!rec->file) fprintf(stderr, "state: %s could not be opened again\n", rec->path);
    }
    session->sub_record = rec;
    session->port = fs_file_row();
    return 0;
  }
  if (words[0] == 2) {
    char path[FS_DIR_PATH_MAX];
    state_get(r, path, sizeof path);
    if (r->damaged) return -1;
    path[sizeof path - 1] = 0;
    if (!fs_saved_host_path_ok(path)) {
      r->damaged = 1;
      return -1;
    }
    if (r->check) return 0;
    auto* rec = session->port == fs_dir_row() ? static_cast<FsDirRecord*>(session->sub_record)
                                              : nullptr;
    if (!rec) rec = new FsDirRecord;
    std::lock_guard<std::mutex> lock(rec->lock);
    if (rec->dir) closedir(rec->dir);
    rec->dir = nullptr;
    memcpy(rec->path, path, sizeof path);
    if (words[3]) {
      rec->dir = opendir(rec->path);
      if (!rec->dir) fprintf(stderr, "state: %s could not be opened again\n", rec->path);
    }
    session->sub_record = rec;
    session->port = fs_dir_row();
    return 0;
  }
  return 0;
}

void fs_close_session(KernelObject* session) {
  if (!session || !session->sub_record) return;
  // The last reference went: no request can be running on this record.
  if (session->port == fs_file_row()) {
    auto* rec = static_cast<FsFileRecord*>(session->sub_record);
    if (rec->file) fclose(rec->file);
    delete rec;
  } else if (session->port == fs_dir_row()) {
    auto* rec = static_cast<FsDirRecord*>(session->sub_record);
    if (rec->dir) closedir(rec->dir);
    delete rec;
  } else {
    return;
  }
  session->sub_record = nullptr;
}
