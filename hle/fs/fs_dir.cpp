// The "fs:dir" session: directory listings in the guest's entry layout.
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "hle/fs/fs_internal.h"
#include "hle/ipc.h"
#include "render/render.h"

// Answers the commands of a directory session. Each Read goes on where the last one stopped,
// because the position lives in the record's open directory stream; zero entries mark the end.
// Entries are gathered under the record's lock, and a session without a record gets an
// invalid-handle error.
void fs_dir_handle_request(GuestThread*, uint32_t* cmd, KernelObject* session) {
  uint32_t header = cmd[0];
  auto* rec = session ? static_cast<FsDirRecord*>(session->sub_record) : nullptr;
  if (!rec) {
    ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, KRESULT_INVALID_HANDLE);
    return;
  }
  switch (header >> 16) {
    case 0x0801: {  // Read
      uint32_t count = cmd[1], buffer = cmd[3];
      uint32_t result = 0, written = 0;
      // The product is formed in 64 bits because a large guest count would wrap in 32.
      if (!guest_range_ok(buffer, uint64_t(count) * FS_DIR_ENTRY_SIZE)) {
        result = FS_RESULT_UNSUPPORTED;
      } else {
        // The entries are put together first and written in one go: no
        // store of a picture waits while the folder is read.
        std::vector<uint8_t> entries;
        std::lock_guard<std::mutex> dir_lock(rec->lock);
        while (rec->dir && written < count) {
          dirent* e = readdir(rec->dir);
          if (!e) break;
          // Skipped names do not count towards written.
          if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
          char path[FS_DIR_PATH_MAX + 300];
          snprintf(path, sizeof path, "%s/%s", rec->path, e->d_name);
          struct stat st;
          bool is_dir = false;
          uint64_t size = 0;
          // When stat fails, the entry is still listed, as a file of size 0.
          if (stat(path, &st) == 0) {
            is_dir = S_ISDIR(st.st_mode);
            size = uint64_t(st.st_size);
          }
          entries.resize(entries.size() + FS_DIR_ENTRY_SIZE);
          // The address is taken after the resize, which may have moved the storage.
          fs_encode_dir_entry(e->d_name, is_dir, size,
                              entries.data() + entries.size() - FS_DIR_ENTRY_SIZE);
          ++written;
        }
        pica_game_write(buffer, entries.data(), entries.size());
      }
      ipc_reply(cmd, 0x08010082, result);
      cmd[2] = written;
      cmd[3] = ((count * uint32_t(FS_DIR_ENTRY_SIZE)) << 4) | 0xC;
      cmd[4] = buffer;
      return;
    }
    case 0x0802: {  // Close
      std::lock_guard<std::mutex> dir_lock(rec->lock);
      if (rec->dir) closedir(rec->dir);
      // Later Reads then return no entries, and a second Close does nothing.
      rec->dir = nullptr;
      ipc_reply(cmd, 0x08020040, 0);
      return;
    }
    default:
      fprintf(stderr, "svc: unhandled fs directory command %08x (replying success)\n", header);
      ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, 0);
      return;
  }
}
