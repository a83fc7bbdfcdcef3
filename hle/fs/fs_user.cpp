// fs:USER: archives, files and directories by path, save-data format.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hle/fs/fs_internal.h"
#include "hle/ipc.h"

namespace {

// One copy serves every fs:USER session: command 0x0863 returns what the last 0x0862 stored, 0
// until then.
struct UserState {
  uint32_t kept_value = 0;  // command 0x0862
};
UserState g_user;

// Archives whose paths are never host paths: the RomFS and system titles.
bool read_only_archive(const FsArchive* a) { return !fs_archive_is_folder(a->id); }

// Host path of a guest path argument inside a folder archive; false when the
// path is unusable or would leave the archive.
bool host_path(const FsArchive* a, uint32_t type, uint32_t size, uint32_t address, char* out,
               size_t out_size) {
  char text[FS_PATH_TEXT_MAX];
  if (fs_path_text(type, size, address, text) < 0) return false;
  // A path argument of size 0, or of a type other than 2, 3 and 4, yields an empty text, which
  // joins to the archive's root itself.
  return fs_join_path(a->root, text, out, out_size) == 0;
}

uint32_t delete_file(uint32_t* cmd) {
  FsArchive* a = fs_valid_slot(cmd[2]);
  if (!a) return FS_RESULT_NOT_FOUND;
  // These archives are turned away before the join, whose refusal of their empty root would come
  // back as "not found" instead.
  if (read_only_archive(a)) return FS_RESULT_UNSUPPORTED;
  char path[FS_FILE_PATH_MAX];
  if (!host_path(a, cmd[4], cmd[5], cmd[7], path, sizeof path)) return FS_RESULT_NOT_FOUND;
  return unlink(path) == 0 ? 0 : FS_RESULT_NOT_FOUND;
}

uint32_t delete_directory(uint32_t* cmd) {
  FsArchive* a = fs_valid_slot(cmd[2]);
  if (!a) return FS_RESULT_NOT_FOUND;
  if (read_only_archive(a)) return FS_RESULT_UNSUPPORTED;
  char path[FS_FILE_PATH_MAX];
  if (!host_path(a, cmd[4], cmd[5], cmd[7], path, sizeof path)) return FS_RESULT_NOT_FOUND;
  // rmdir takes empty folders only, so a folder that still has entries is reported as not found
  // and stays.
  return rmdir(path) == 0 ? 0 : FS_RESULT_NOT_FOUND;
}

uint32_t create_file(uint32_t* cmd) {
  FsArchive* a = fs_valid_slot(cmd[2]);
  if (!a) return FS_RESULT_NOT_FOUND_ARCHIVE;
  if (read_only_archive(a)) return FS_RESULT_UNSUPPORTED;
  // Low word first: cmd[7] = 0x1000 with cmd[8] = 1 is 0x100001000, which the limit below refuses
  // before anything is created.
  uint64_t size = cmd[7] | (uint64_t(cmd[8]) << 32);
  char path[FS_FILE_PATH_MAX];
  uint32_t result = FS_RESULT_NOT_FOUND_ARCHIVE;
  if (size <= FS_MAX_FILE_SIZE && host_path(a, cmd[4], cmd[5], cmd[10], path, sizeof path)) {
    // O_EXCL makes the existence test and the creation one step: a file already there is neither
    // opened nor truncated, and is told apart by EEXIST.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      result = FS_RESULT_EXISTS;
    } else if (fd >= 0) {
      static const char zero = 0;
      // One byte at the last offset gives the file its length, and the gap before it reads as
      // zeros: size 0x1000 writes at 0xFFF. Size 0 must skip this, as size - 1 would wrap.
      bool ok = size == 0 || pwrite(fd, &zero, 1, off_t(size - 1)) == 1;
      // close stands on the left so that it runs even when the write failed.
      ok = (close(fd) == 0) && ok;
      if (ok) {
        result = 0;
      } else {
        // A file left without its full length would make the guest's next attempt fail with
        // FS_RESULT_EXISTS.
        unlink(path);
      }
    }
  } else {
    // host_path may not have run or may have stopped before writing here, and the trace below
    // prints path as a string.
    path[0] = 0;
  }
  kernel_trace("fs: CreateFile %s -> %x", path, result);
  return result;
}

uint32_t create_directory(uint32_t* cmd) {
  FsArchive* a = fs_valid_slot(cmd[2]);
  if (!a) return FS_RESULT_NOT_FOUND;
  if (read_only_archive(a)) return FS_RESULT_UNSUPPORTED;
  char path[FS_FILE_PATH_MAX];
  if (!host_path(a, cmd[4], cmd[5], cmd[8], path, sizeof path)) return FS_RESULT_NOT_FOUND;
  if (mkdir(path, 0755) == 0) return 0;
  struct stat st;
  // A folder that is already there counts as made, but a file of that name does not. errno is
  // tested first because stat may change it.
  return (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : FS_RESULT_NOT_FOUND;
}

// On success the record belongs to the new session and fs_close_session frees it; on failure it is
// deleted here and the handle stays 0.
uint32_t open_directory(uint32_t* cmd, uint32_t* handle) {
  *handle = 0;
  FsArchive* a = fs_valid_slot(cmd[1]);
  if (!a || read_only_archive(a)) return FS_RESULT_NOT_FOUND;
  auto* rec = new FsDirRecord;
  // The path is built inside the record because the quick save writes it out and the load reopens
  // the folder from it.
  if (!host_path(a, cmd[3], cmd[4], cmd[6], rec->path, sizeof rec->path) ||
      !(rec->dir = opendir(rec->path))) {
    delete rec;
    return FS_RESULT_NOT_FOUND;
  }
  *handle = fs_new_session(fs_dir_row(), rec);
  return 0;
}

std::string save_folder() { return std::string(fs_save_dir()) + "/savedata"; }

uint32_t format_save_data(uint32_t* cmd) {
  uint32_t archive = cmd[1];
  if (archive != FS_ARCHIVE_SAVEDATA) {
    fprintf(stderr, "svc: fs: FormatSaveData of archive %#x not supported\n", archive);
    return FS_RESULT_UNSUPPORTED;
  }
  std::string folder = save_folder();
  fs_make_folders(folder.c_str());
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      // Passes over "." and "..", and over the old .format, which stays until the rename below
      // puts the new one in its place.
      if (e->d_name[0] == '.') continue;
      std::string p = folder + "/" + e->d_name;
      if (unlink(p.c_str()) != 0) rmdir(p.c_str());  // folders only when empty
    }
    closedir(d);
  }
  // Blocks become bytes, so 128 blocks are stored as 65536. format_info hands the four words back
  // in this same order.
  uint32_t record[4] = {cmd[4] * 512u, cmd[5], cmd[6], cmd[9] & 0xFF};
  // The record is written under a temporary name and renamed only after a complete write and
  // close, so a failure midway leaves no partial .format.
  std::string path = folder + "/.format", tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f && fwrite(record, 1, sizeof record, f) == sizeof record;
  // fclose flushes the buffered bytes, so its failure means the record was not fully written.
  if (f) ok = (fclose(f) == 0) && ok;
  if (!ok || native_rename_file(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    return FS_RESULT_NOT_FOUND;
  }
  fprintf(stderr, "svc: fs: save data formatted (%u blocks, %u folders, %u files)\n", cmd[4], cmd[5],
          cmd[6]);
  return 0;
}

void format_info(uint32_t* cmd) {
  FILE* f = nullptr;
  // For other archives f stays null, which gives the same "no format" answer as a missing record.
  if (cmd[1] == FS_ARCHIVE_SAVEDATA) f = fopen((save_folder() + "/.format").c_str(), "rb");
  if (!f) {
    ipc_reply(cmd, 0x08450040, FS_RESULT_NO_FORMAT);
    return;
  }
  // Zeroed because the words are copied into the reply even after a short read.
  uint32_t record[4] = {};
  size_t got = fread(record, 1, sizeof record, f);
  fclose(f);
  ipc_reply(cmd, 0x08450140, got < sizeof record ? FS_RESULT_NO_FORMAT : 0);
  memcpy(cmd + 2, record, sizeof record);
}

}  // namespace

// Frees the slots and clears the kept value; sessions already open keep their records.
void fs_reset_for_tests() {
  memset(fs_archive_table(), 0, sizeof(FsArchive) * FS_SLOTS);
  g_user = UserState{};
}

// Arguments and reply share cmd, so each case takes what it needs from the request before
// ipc_reply, and puts further reply words in after it.
void fs_user_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  uint32_t header = cmd[0];
  uint32_t id = header >> 16;
  switch (id) {
    case 0x0801: ipc_reply(cmd, 0x08010040, 0); return;
    case 0x0802: {  // OpenFile
      uint32_t handle = 0, result = FS_RESULT_NOT_FOUND_ARCHIVE;
      // A bad slot never reaches fs_open_file and is answered with the preset result and handle 0.
      if (fs_valid_slot(cmd[2])) result = fs_open_file(cmd[2], cmd[4], cmd[5], cmd[9], cmd[6], &handle);
      ipc_reply(cmd, 0x08020042, result);
      cmd[2] = 0x10;
      cmd[3] = handle;
      return;
    }
    case 0x0803: {  // OpenFileDirectly
      uint32_t slot = 0, handle = 0;
      // The archive is opened only for this one call. Its slot is freed whether or not the file
      // opened; otherwise each call would use up one of the 31 slots.
      uint32_t result = fs_open_archive(cmd[2], cmd[3], cmd[4], cmd[10], &slot);
      if (result == 0) {
        result = fs_open_file(slot, cmd[5], cmd[6], cmd[12], cmd[7], &handle);
        FsArchive* a = fs_valid_slot(slot);
        a->id = 0;
        a->root[0] = 0;
      }
      ipc_reply(cmd, 0x08030042, result);
      cmd[2] = 0x10;
      cmd[3] = handle;
      return;
    }
    case 0x0804: ipc_reply(cmd, 0x08040040, delete_file(cmd)); return;
    case 0x0806: ipc_reply(cmd, 0x08060040, delete_directory(cmd)); return;
    case 0x0808: ipc_reply(cmd, 0x08080040, create_file(cmd)); return;
    case 0x0809: ipc_reply(cmd, 0x08090040, create_directory(cmd)); return;
    case 0x080B: {  // OpenDirectory
      uint32_t handle;
      uint32_t result = open_directory(cmd, &handle);
      ipc_reply(cmd, 0x080B0042, result);
      cmd[2] = 0x10;
      cmd[3] = handle;
      return;
    }
    case 0x080C: {  // OpenArchive
      uint32_t slot;
      uint32_t result = fs_open_archive(cmd[1], cmd[2], cmd[3], cmd[5], &slot);
      ipc_reply(cmd, 0x080C00C0, result);
      cmd[2] = slot;
      cmd[3] = 0;
      return;
    }
    case 0x080D: ipc_reply(cmd, 0x080D0040, 0); return;
    case 0x080E: {  // CloseArchive
      // Closing a slot that is free or out of range changes nothing and still succeeds. An id of 0
      // marks the slot as free.
      if (FsArchive* a = fs_valid_slot(cmd[1])) {
        a->id = 0;
        a->root[0] = 0;
      }
      ipc_reply(cmd, 0x080E0040, 0);
      return;
    }
    case 0x080F:
      fs_make_folders(save_folder().c_str());
      ipc_reply(cmd, 0x080F0040, 0);
      return;
    case 0x0812:  // free space: 256 MiB
      ipc_reply(cmd, 0x081200C0, 0);
      // Low word, then high word. Keep it equal to FS_MAX_FILE_SIZE, so that a file sized by this
      // answer is one create_file accepts.
      cmd[2] = 0x10000000;
      cmd[3] = 0;
      return;
    case 0x0817:
    case 0x0818:
      ipc_reply(cmd, (id << 16) | 0x80, 0);
      cmd[2] = 0;
      return;
    case 0x0839:
    case 0x083F: ipc_reply(cmd, (id << 16) | 0x40, 0); return;
    case 0x0845: format_info(cmd); return;
    case 0x084C: ipc_reply(cmd, 0x084C0040, format_save_data(cmd)); return;
    case 0x0862:
      // Must come before ipc_reply, which reuses the buffer.
      g_user.kept_value = cmd[1];
      ipc_reply(cmd, 0x08620040, 0);
      return;
    case 0x0863:
      ipc_reply(cmd, 0x08630080, 0);
      cmd[2] = g_user.kept_value;
      return;
    default:
      fprintf(stderr, "svc: unhandled fs:USER command %08x (replying success)\n", header);
      // Keeps the command number and replaces the low half: 0x08990082 is answered with
      // 0x08990040.
      ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, 0);
      return;
  }
}
