// Files: opening them in an archive, the "fs:file" session, reads from the
// RomFS or host files, and the file sub-record of the quick save.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hle/fs/fs_internal.h"
#include "hle/ipc.h"
#include "mods/mods.h"
#include "render/render.h"

namespace {

// Opens files inside an archive and answers the commands of the sessions made for them.
// fs_open_file builds a record, backed either by the game's RomFS or by a host file, and ties it
// to a new session, through which the request handler finds it again. Reads pass chunk by chunk
// through host memory, normally with the kernel token let go. The record's lock guards its stream,
// and a Read takes the shared read lock before it.
const ServicePort kFsSessionRows[] = {
    {"fs:dir", fs_dir_handle_request},
    {"fs:file", fs_file_handle_request},
};

// Held for the whole of a Read, so reads of different sessions run one after another.
std::mutex g_read_lock;

struct ReadSwitches {
  bool holds = false;
  double mbps = 0;
};
ReadSwitches g_switches;
std::once_flag g_switches_once;

const ReadSwitches& fs_read_switches() {
  std::call_once(g_switches_once, [] {
    // Only the presence of this variable counts: even the value 0 makes reads keep the token. The
    // speed limit stays off when its text is not a positive number, as atof gives 0 for text it
    // cannot read.
    g_switches.holds = getenv("ZUM_FS_READ_HOLDS") != nullptr;
    if (const char* s = getenv("ZUM_FS_READ_MBPS")) g_switches.mbps = atof(s);
  });
  return g_switches;
}

void sleep_seconds(double s) {
  if (s <= 0) return;
  // Splits whole seconds from the rest: 1.5 becomes 1 s and 500000000 ns.
  timespec ts{time_t(s), long((s - double(time_t(s))) * 1e9)};
  // nanosleep writes the time left back into ts, so a sleep broken by a signal goes on for the
  // remainder only.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

FsFileRecord* file_record(KernelObject* session) {
  return session ? static_cast<FsFileRecord*>(session->sub_record) : nullptr;
}

// A read passes through host memory on its way to the guest's buffer, this
// much at a time: no store of a picture waits while a file is read, and a
// large read costs a chunk of host memory, not its size again.
constexpr uint32_t kReadChunk = 1u << 20;

// Reads `size` bytes at `offset` into guest memory at `buffer`, a chunk at a
// time through read(offset, n, host), which returns how many of n it read;
// a short chunk ends the read. The bytes may be code. Returns the count.
template <typename Read>
uint64_t read_through(uint64_t offset, uint32_t size, uint32_t buffer, Read read) {
  // Each thread keeps its own buffer between calls, so it is not allocated anew for every read.
  static thread_local std::vector<uint8_t> chunk;
  chunk.resize(std::min(size, kReadChunk));
  uint64_t done = 0;
  while (done < size) {
    // A read of 2.5 MiB runs as chunks of 1, 1 and 0.5 MiB.
    const uint32_t n = uint32_t(std::min<uint64_t>(size - done, kReadChunk));
    // Clamped so that a callback reporting more than it was asked for cannot carry the copy past
    // the chunk.
    const uint64_t got = std::min<uint64_t>(read(offset + done, n, chunk.data()), n);
    pica_game_write(buffer + uint32_t(done), chunk.data(), got, true);
    done += got;
    if (got < n) break;
  }
  return done;
}

// Reads into guest [buffer, buffer + size); returns the count and, for the
// RomFS from the dump, the size clamped to what remains.
uint32_t read_file(FsFileRecord* rec, uint64_t offset, uint32_t* size, uint32_t buffer) {
  uint64_t count = 0;
  if (rec->romfs) {
    if (LayeredFSActive()) {
      count = read_through(offset, *size, buffer, [](uint64_t at, uint32_t n, uint8_t* host) {
        return LayeredFSRead(at, n, host);
      });
    } else {
      uint64_t total = native_romfs_size;
      // The offset is clamped first, so the subtraction below cannot wrap. With a total of 1000,
      // offset 900 and size 300 give size 100; offset 1200 becomes 1000 with size 0.
      if (offset > total) offset = total;
      if (*size > total - offset) *size = uint32_t(total - offset);
      bool failed = !native_game_dump;
      if (!failed) {
        count = read_through(offset, *size, buffer, [&](uint64_t at, uint32_t n, uint8_t* host) {
          failed = dump_read(native_game_dump, native_romfs_offset + at, host, n) != 0;
          // Returning 0 makes a short chunk, which ends read_through at the first failure.
          return failed ? 0 : n;
        });
      }
      if (failed) {
        // Earlier chunks may already be in guest memory, but a failed read reports no bytes at
        // all.
        count = 0;
        if (*size) ReportGameRomFSReadFailure(offset, *size);
      }
    }
    NoteRomFSRead(offset, count);
    // At a limit of 10, a read of 1 MiB sleeps about 0.1 s. The caller's file locks stay held
    // meanwhile, so the limit covers all sessions together.
    if (fs_read_switches().mbps > 0)
      sleep_seconds(double(count) / (fs_read_switches().mbps * 1048576.0) + 0.0001);
  } else if (rec->file) {
    // One seek is enough: the chunks follow each other in the stream, which is why the callback
    // ignores its offset.
    if (fseeko(rec->file, off_t(offset), SEEK_SET) == 0) {
      count = read_through(offset, *size, buffer, [&](uint64_t, uint32_t n, uint8_t* host) {
        return fread(host, 1, n, rec->file);
      });
    }
    // Reaching the end sets a flag that would otherwise stay on the stream and could affect later
    // reads.
    clearerr(rec->file);
  }
  return uint32_t(count);
}

}  // namespace

std::mutex& fs_read_lock() { return g_read_lock; }

FILE* fs_open_regular(const char* path, const char* mode) {
  FILE* f = fopen(path, mode);
  if (!f) return nullptr;
  struct stat st;
  // The type is checked on the opened stream, not on the path, so it describes the very file that
  // was opened. Opening a folder for reading can succeed, and this turns it away.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return nullptr;
  }
  return f;
}
// Rows are picked by position here and in fs_file_row, so the order of kFsSessionRows matters.
const ServicePort* fs_dir_row() { return &kFsSessionRows[0]; }
const ServicePort* fs_file_row() { return &kFsSessionRows[1]; }

const ServicePort* fs_find_session_kind(const char* name) {
  if (!name) return nullptr;
  for (const ServicePort& row : kFsSessionRows) {
    if (strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// The record belongs to the session from here on; fs_close_session frees it with the session's
// last reference.
uint32_t fs_new_session(const ServicePort* row, void* record) {
  KernelObject* s = kernel_object_new(KOBJ_SESSION);
  s->port = row;
  s->sub_record = record;
  return kernel_handle_alloc(s);
}

uint32_t fs_open_file(uint32_t slot, uint32_t path_type, uint32_t path_size, uint32_t path_address,
                      uint32_t open_flags, uint32_t* handle) {
  *handle = 0;
  FsArchive* a = fs_valid_slot(slot);
  if (!a) return FS_RESULT_NOT_FOUND_ARCHIVE;
  auto* rec = new FsFileRecord;
  // The archive's root is itself the file here, so the guest's path is not looked at. The same
  // goes for the RomFS below.
  if (a->id == FS_ARCHIVE_SYSTEM_TITLE) {
    rec->file = fs_open_regular(a->root, "rb");
    snprintf(rec->path, sizeof rec->path, "%s", a->root);
  } else if (a->id == FS_ARCHIVE_ROMFS) {
    if (!native_game_dump) {
      fprintf(stderr, "svc: fs: cannot open the RomFS in %s\n",
              native_dump_path[0] ? native_dump_path : "(no dump)");
      delete rec;
      return FS_RESULT_NOT_FOUND;
    }
    rec->romfs = 1;
    rec->open = 1;
  } else {
    char text[FS_PATH_TEXT_MAX];
    if (fs_path_text(path_type, path_size, path_address, text) >= 0 &&
        fs_join_path(a->root, text, rec->path, sizeof rec->path) == 0) {
      // Bit 2 asks for writing and bit 4 for creation. Flags 6 open an existing file as r+b or
      // else create it; flags 4 may create a file, but its session then refuses Write.
      rec->file = fs_open_regular(rec->path, (open_flags & 2) ? "r+b" : "rb");
      // Created only when missing: a file that exists but did not open is never truncated.
      if (!rec->file && (open_flags & 4)) rec->file = fs_open_regular(rec->path, "w+bx");
    }
    rec->write = (open_flags >> 1) & 1;
    kernel_trace("fs: OpenFile %s flags=%x -> %s", rec->path[0] ? rec->path : text, open_flags,
                 rec->file ? "ok" : "not found");
  }
  if (!rec->file && !rec->romfs) {
    delete rec;
    return FS_RESULT_NOT_FOUND;
  }
  *handle = fs_new_session(fs_file_row(), rec);
  return 0;
}

void fs_file_handle_request(GuestThread*, uint32_t* cmd, KernelObject* session) {
  uint32_t header = cmd[0];
  uint32_t id = header >> 16;
  FsFileRecord* rec = file_record(session);
  if (!rec) {
    ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, KRESULT_INVALID_HANDLE);
    return;
  }
  switch (id) {
    case 0x0802: {  // Read
      // The low word comes first: 0x10 followed by 1 means offset 0x100000010.
      uint64_t offset = cmd[1] | (uint64_t(cmd[2]) << 32);
      uint32_t size = cmd[3], buffer = cmd[5];
      if (!guest_range_ok(buffer, size)) {
        ipc_reply(cmd, 0x08020082, FS_RESULT_UNSUPPORTED);
        cmd[2] = 0;
        cmd[3] = (size << 4) | 0xC;
        cmd[4] = buffer;
        return;
      }
      // Letting the token go lets other guest threads run during the disk access. Without a
      // current guest thread there is no token to give up.
      bool released = kernel_current_thread() && !fs_read_switches().holds;
      if (released) kernel_release_token_for("reading a file");
      uint32_t count;
      {
        std::lock_guard<std::mutex> fs_lock(g_read_lock);
        std::lock_guard<std::mutex> file_lock(rec->lock);
        count = read_file(rec, offset, &size, buffer);
      }
      // Both locks are dropped by now. Waiting for the token while holding them could deadlock
      // with a thread that has the token and wants the record's lock.
      if (released) kernel_reacquire_token();
      ipc_reply(cmd, 0x08020082, 0);
      cmd[2] = count;
      // For the dump's RomFS this is the clamped size, so 0x100 remaining bytes give 0x100C.
      cmd[3] = (size << 4) | 0xC;
      cmd[4] = buffer;
      return;
    }
    case 0x0803: {  // Write
      uint64_t offset = cmd[1] | (uint64_t(cmd[2]) << 32);
      uint32_t size = cmd[3], buffer = cmd[6];
      uint32_t result = 0;
      size_t written = 0;
      // A picture the GPU drew into the buffer is what the game saves: it
      // lands before the file's lock.
      const uint8_t* bytes = guest_range_ok(buffer, size) ? pica_game_read(buffer, size) : nullptr;
      // Leaves before the file is touched, so a buffer that was read only in part is never saved.
      if (kernel_read_cut_short()) return;
      {
        std::lock_guard<std::mutex> file_lock(rec->lock);
        // The range test is repeated because bytes is null when it fails. The offset is compared
        // with the limit before the subtraction, which therefore cannot wrap.
        if (rec->romfs || !rec->write || !rec->file || !guest_range_ok(buffer, size) ||
            offset > FS_MAX_FILE_SIZE || size > FS_MAX_FILE_SIZE - offset) {
          result = FS_RESULT_UNSUPPORTED;
        } else if (fseeko(rec->file, off_t(offset), SEEK_SET) == 0) {
          written = fwrite(bytes, 1, size, rec->file);
          // Flushing at once lets a host write error show in this very reply.
          if (fflush(rec->file) != 0 || written != size) result = FS_RESULT_UNSUPPORTED;
          clearerr(rec->file);
        } else {
          result = FS_RESULT_UNSUPPORTED;
        }
      }
      ipc_reply(cmd, 0x08030082, result);
      cmd[2] = uint32_t(written);
      cmd[3] = (size << 4) | 0xA;
      cmd[4] = buffer;
      return;
    }
    case 0x0804: {  // GetSize
      uint64_t size = 0;
      {
        std::lock_guard<std::mutex> file_lock(rec->lock);
        if (rec->romfs) {
          size = LayeredFSActive() ? LayeredFSSize() : native_romfs_size;
        } else if (rec->file) {
          struct stat st;
          // fstat sees only what has reached the host file, so buffered bytes are pushed out
          // first.
          fflush(rec->file);
          if (fstat(fileno(rec->file), &st) == 0) size = uint64_t(st.st_size);
        }
      }
      ipc_reply(cmd, 0x080400C0, 0);
      cmd[2] = uint32_t(size);
      cmd[3] = uint32_t(size >> 32);
      return;
    }
    case 0x0805: {  // SetSize
      uint64_t size = cmd[1] | (uint64_t(cmd[2]) << 32);
      uint32_t result = 0;
      {
        std::lock_guard<std::mutex> file_lock(rec->lock);
        // A record without a host file, such as the RomFS, skips this and reports success.
        // Otherwise the stream is flushed before the cut, since bytes written out later could make
        // the file grow again.
        if (rec->file) {
          if (size > FS_MAX_FILE_SIZE || !rec->write) {
            result = FS_RESULT_UNSUPPORTED;
          } else if (fflush(rec->file) != 0 || ftruncate(fileno(rec->file), off_t(size)) != 0) {
            result = FS_RESULT_UNSUPPORTED;
          }
        }
      }
      ipc_reply(cmd, 0x08050040, result);
      return;
    }
    case 0x0808: {  // Close
      std::lock_guard<std::mutex> file_lock(rec->lock);
      if (rec->file) fclose(rec->file);
      // The record outlives its stream until the session goes, so the null tells later commands
      // that there is no host file, and a second Close does nothing.
      rec->file = nullptr;
      rec->open = 0;
      ipc_reply(cmd, 0x08080040, 0);
      return;
    }
    case 0x0809: {  // Flush
      std::lock_guard<std::mutex> file_lock(rec->lock);
      if (rec->file) fflush(rec->file);
      ipc_reply(cmd, 0x08090040, 0);
      return;
    }
    default:
      fprintf(stderr, "svc: unhandled fs file command %08x (replying success)\n", header);
      ipc_reply(cmd, (header & 0xFFFF0000) | 0x40, 0);
      return;
  }
}
