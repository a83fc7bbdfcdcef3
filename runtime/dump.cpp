// The game dump reader: plain NCSD/NCCH images and the zstd-framed Z3DS form,
// read by logical offset, with a small cache of decompressed frames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"

namespace {

// The count limit beside kCacheBudget; open_z3ds derives the real capacity from both.
constexpr int kCacheSlots = 16;
constexpr uint64_t kCacheBudget = 8ull << 20;
constexpr uint32_t kSkippableMagic = 0x184D2A5E;
constexpr uint32_t kSeekableMagic = 0x8F92EAB1;
// Keeps every frame number within int, which the cache's frame field and its -1 marker need.
constexpr uint32_t kMaxFrames = 0x8000000;
constexpr uint32_t kMaxFrameSize = 0x40000000;

// One decompressed frame. frame is -1 while buf holds nothing valid; buf is kept and reused for
// later frames and grows when one needs more than cap bytes.
struct CacheEntry {
  int frame = -1;
  uint8_t* buf = nullptr;
  size_t cap = 0;
  uint64_t last_use = 0;
};

// Readers on several threads (boot, file service, launcher) each read their own
// failure right after their own call.
thread_local char t_error[200];

void set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t_error, sizeof t_error, fmt, ap);
  va_end(ap);
}

void set_past_end(size_t size, uint64_t off) {
  set_error("%zu bytes at %llu are past the game file's end", size, (unsigned long long)off);
}

// The fields may lie at unaligned addresses, so they are copied out. The bytes are taken in host
// order, which relies on a little-endian machine.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

// The lock guards the file position, scratch, the zstd context, the cache and the counters, so
// threads read one after another. For a compressed dump size is the decompressed size. Both start
// arrays have frame_count + 1 entries, so frame i spans start[i] to start[i + 1]; compressed_start
// counts from data_start, not from the file's beginning.
struct GameDump {
  FILE* file = nullptr;
  std::mutex lock;
  uint64_t size = 0;
  int compressed = 0;
  uint64_t data_start = 0;
  uint32_t frame_count = 0;
  uint64_t* compressed_start = nullptr;
  uint64_t* uncompressed_start = nullptr;
  ZSTD_DCtx* zstd = nullptr;
  uint8_t* scratch = nullptr;
  size_t scratch_cap = 0;
  CacheEntry cache[kCacheSlots];
  int cache_used = 0;
  int cache_capacity = 1;
  uint64_t use_counter = 0;
  DumpStats stats{};
};

namespace {

// Exact read at a file offset; the caller holds the lock (or owns the dump).
int read_at(GameDump* d, uint64_t off, void* dst, size_t size) {
  if (fseeko(d->file, off_t(off), SEEK_SET) != 0) {
    set_error("it could not go to %llu in the file: %s", (unsigned long long)off, strerror(errno));
    clearerr(d->file);
    return -1;
  }
  size_t got = fread(dst, 1, size, d->file);
  if (got == size) return 0;
  if (ferror(d->file)) {
    set_error("the system's read failed after %zu of %zu bytes: %s", got, size, strerror(errno));
  } else {
    set_error("the file ended after %zu of %zu bytes", got, size);
  }
  clearerr(d->file);
  return -1;
}

// Decompresses frame i into dst, which holds exactly the frame's size.
int read_frame(GameDump* d, uint32_t i, uint8_t* dst) {
  uint64_t clen = d->compressed_start[i + 1] - d->compressed_start[i];
  uint64_t ulen = d->uncompressed_start[i + 1] - d->uncompressed_start[i];
  if (clen > d->scratch_cap) {
    auto* grown = static_cast<uint8_t*>(realloc(d->scratch, clen));
    if (!grown) {
      set_error("no memory for compressed frame %u", i);
      return -1;
    }
    // Replaced only now: after a failed realloc the old block is still owned by d and freed in
    // dump_close.
    d->scratch = grown;
    d->scratch_cap = clen;
  }
  if (read_at(d, d->data_start + d->compressed_start[i], d->scratch, clen) != 0) return -1;
  size_t r = ZSTD_decompressDCtx(d->zstd, dst, ulen, d->scratch, clen);
  if (ZSTD_isError(r)) {
    set_error("compressed frame %u of %u did not decompress: %s", i, d->frame_count,
              ZSTD_getErrorName(r));
    return -1;
  }
  // A shorter result would leave the tail of dst holding old bytes, so the size must match the
  // table exactly.
  if (r != ulen) {
    set_error("compressed frame %u of %u gave %zu bytes, not %llu", i, d->frame_count, r,
              (unsigned long long)ulen);
    return -1;
  }
  return 0;
}

// The cache entry holding frame i, filled on a miss; null on a failure.
CacheEntry* cached_frame(GameDump* d, uint32_t i) {
  for (int k = 0; k < d->cache_used; ++k) {
    if (d->cache[k].frame == int(i)) {
      d->cache[k].last_use = ++d->use_counter;
      ++d->stats.cache_hits;
      return &d->cache[k];
    }
  }
  CacheEntry* e;
  // Unused entries go first, then the one with the smallest stamp. An entry whose fill failed has
  // stamp 0, so it is replaced before a valid one, whose stamp is at least 1.
  if (d->cache_used < d->cache_capacity) {
    e = &d->cache[d->cache_used++];
  } else {
    e = &d->cache[0];
    for (int k = 1; k < d->cache_used; ++k) {
      if (d->cache[k].last_use < e->last_use) e = &d->cache[k];
    }
  }
  // Marked empty before buf is overwritten: if the fill fails, a later lookup must not find the
  // old frame number on half-written data.
  e->frame = -1;
  e->last_use = 0;
  size_t ulen = d->uncompressed_start[i + 1] - d->uncompressed_start[i];
  if (ulen > e->cap) {
    auto* grown = static_cast<uint8_t*>(realloc(e->buf, ulen));
    if (!grown) {
      set_error("no memory for compressed frame %u", i);
      return nullptr;
    }
    e->buf = grown;
    e->cap = ulen;
  }
  if (read_frame(d, i, e->buf) != 0) return nullptr;
  ++d->stats.frames_cached;
  e->frame = int(i);
  e->last_use = ++d->use_counter;
  return e;
}

// Binary search for the last frame that starts at or before off. With frames starting at 0, 100
// and 100, off 100 gives frame 2, past the empty frame 1. mid is rounded up, or low = mid would
// loop forever with two frames left.
uint32_t find_frame(const GameDump* d, uint64_t off) {
  uint32_t low = 0, high = d->frame_count - 1;
  while (low < high) {
    uint32_t mid = low + (high - low + 1) / 2;
    if (off < d->uncompressed_start[mid]) {
      high = mid - 1;
    } else {
      low = mid;
    }
  }
  return low;
}

// Serves a range frame by frame. With frames of 100 bytes, 200 bytes at offset 50 take half of
// frame 0 from the cache, frame 1 straight into out and half of frame 2 from the cache. After a
// failure out may already hold the earlier pieces.
int read_z3ds(GameDump* d, uint64_t off, uint8_t* out, size_t size) {
  uint32_t i = find_frame(d, off);
  while (size > 0) {
    if (i >= d->frame_count) {
      set_past_end(size, off);
      return -1;
    }
    uint64_t start = d->uncompressed_start[i], end = d->uncompressed_start[i + 1];
    if (end <= off) {  // empty frames hold nothing to read
      ++i;
      continue;
    }
    size_t piece = end - off < size ? size_t(end - off) : size;
    // A wholly wanted frame skips the cache in both directions: it saves a copy, and long
    // sequential reads do not push out the frames that small reads share.
    if (off == start && piece == end - start) {
      if (read_frame(d, i, out) != 0) return -1;
      ++d->stats.frames_direct;
    } else {
      CacheEntry* e = cached_frame(d, i);
      if (!e) return -1;
      memcpy(out, e->buf + (off - start), piece);
    }
    out += piece;
    off += piece;
    size -= piece;
    ++i;
  }
  return 0;
}

// Checks the layout from the end backwards: a 9-byte footer, the seek table before it inside a
// skippable zstd frame, then the frames from data_start on. Arrays allocated before a failure stay
// in d for dump_close to free.
bool open_z3ds(GameDump* d, uint64_t file_size) {
  uint8_t h[32];
  if (read_at(d, 0, h, sizeof h) != 0 || h[8] != 1) return false;
  uint16_t header_size;
  memcpy(&header_size, h + 10, 2);
  d->data_start = uint64_t(header_size) + get_u32(h + 12);
  d->size = dump_get_u64(h + 24);
  if (file_size <= d->data_start + 16) return false;

  uint8_t foot[9];
  if (read_at(d, file_size - 9, foot, sizeof foot) != 0) return false;
  uint32_t count = get_u32(foot);
  uint8_t descriptor = foot[4];
  if (get_u32(foot + 5) != kSeekableMagic || (descriptor & 0x7C) != 0 || count < 1 ||
      count > kMaxFrames) {
    return false;
  }
  // Bit 7 of the descriptor adds a 4-byte checksum to each entry, which is stepped over and not
  // compared.
  uint64_t entry_size = (descriptor & 0x80) ? 12 : 8;
  uint64_t table_bytes = uint64_t(count) * entry_size;
  // 17 is the skippable frame's 8-byte header plus the footer. Checked first, so the next
  // subtraction cannot wrap.
  if (file_size - d->data_start < table_bytes + 17) return false;
  uint64_t skip_at = file_size - table_bytes - 17;
  uint8_t skip[8];
  if (read_at(d, skip_at, skip, sizeof skip) != 0 || get_u32(skip) != kSkippableMagic ||
      get_u32(skip + 4) != table_bytes + 9) {
    return false;
  }

  auto* table = static_cast<uint8_t*>(malloc(table_bytes));
  d->compressed_start = static_cast<uint64_t*>(malloc((uint64_t(count) + 1) * 8));
  d->uncompressed_start = static_cast<uint64_t*>(malloc((uint64_t(count) + 1) * 8));
  if (!table || !d->compressed_start || !d->uncompressed_start ||
      read_at(d, skip_at + 8, table, table_bytes) != 0) {
    free(table);
    return false;
  }
  d->frame_count = count;
  // Sizes become running starts: 10, 20 and 30 give 0, 10, 30 and the total 60.
  uint64_t csum = 0, usum = 0, largest = 0;
  bool ok = true;
  for (uint32_t i = 0; i < count && ok; ++i) {
    uint32_t clen = get_u32(table + i * entry_size);
    uint32_t ulen = get_u32(table + i * entry_size + 4);
    if (clen == 0 || ulen > kMaxFrameSize) ok = false;
    d->compressed_start[i] = csum;
    d->uncompressed_start[i] = usum;
    csum += clen;
    usum += ulen;
    if (ulen > largest) largest = ulen;
  }
  free(table);
  if (!ok) return false;
  d->compressed_start[count] = csum;
  d->uncompressed_start[count] = usum;
  // Reads are checked against size alone, so the table must add up to exactly that, and the frames
  // must end before the table begins.
  if (usum != d->size || d->data_start + csum > skip_at) return false;

  // Frames that all decompress to nothing leave nothing to cache: one entry.
  if (largest == 0 || largest > kCacheBudget) {
    d->cache_capacity = 1;
  } else {
    // A largest frame of 1 MiB gives 8 entries; 256 KiB would give 32 and is held to 16.
    uint64_t n = kCacheBudget / largest;
    d->cache_capacity = n < kCacheSlots ? int(n) : kCacheSlots;
  }
  d->zstd = ZSTD_createDCtx();
  if (!d->zstd) return false;
  d->compressed = 1;
  return true;
}

}  // namespace

GameDump* dump_open(const char* path) {
  // Opened without blocking (a pipe would wait for a writer) and refused
  // unless it is a regular file.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    close(fd);
    return nullptr;
  }
  auto* d = new GameDump;
  d->file = f;
  uint64_t file_size = uint64_t(st.st_size);
  d->size = file_size;
  if (file_size <= 3) return d;
  char magic[4];
  if (read_at(d, 0, magic, 4) != 0) {
    dump_close(d);
    return nullptr;
  }
  if (memcmp(magic, "Z3DS", 4) != 0) return d;
  if (!open_z3ds(d, file_size)) {
    fprintf(stderr, "dump: %s is a compressed game file (Z3DS) that cannot be read: damaged?\n",
            path);
    dump_close(d);
    return nullptr;
  }
  fprintf(stderr, "dump: compressed (Z3DS), %u frames, %llu bytes as %llu\n", d->frame_count,
          (unsigned long long)file_size, (unsigned long long)d->size);
  return d;
}

// Takes null and also a dump whose opening failed partway. No other thread may still be reading,
// since the lock goes with it.
void dump_close(GameDump* d) {
  if (!d) return;
  if (native_game_dump == d) native_game_dump = nullptr;
  if (d->file) fclose(d->file);
  for (CacheEntry& e : d->cache) free(e.buf);
  free(d->scratch);
  free(d->compressed_start);
  free(d->uncompressed_start);
  ZSTD_freeDCtx(d->zstd);
  delete d;
}

int dump_read(GameDump* d, uint64_t off, void* dst, size_t size) {
  t_error[0] = 0;
  // size is compared first so that d->size - size cannot wrap; off + size could overflow for a
  // huge offset.
  if (!d || size > d->size || off > d->size - size) {
    set_past_end(size, off);
    return -1;
  }
  if (size == 0) return 0;
  return dump_read_range(d, off, dst, size);
}

int dump_read_range(GameDump* d, uint64_t off, void* dst, size_t size) {
  // Checked here as well: the frame index ends at the logical size.
  if (!d || size > d->size || off > d->size - size) {
    set_past_end(size, off);
    return -1;
  }
  if (size == 0) return 0;
  std::lock_guard<std::mutex> hold(d->lock);
  if (!d->compressed) return read_at(d, off, dst, size);
  return read_z3ds(d, off, static_cast<uint8_t*>(dst), size);
}

// Leaves the NCCH header in header, found at 0 or, for an NCSD image, at the offset stored in
// 512-byte units: 0x20 means 0x4000. A file that reads well but has no NCCH magic gives -1 with an
// empty error text.
int dump_find_ncch(GameDump* d, uint8_t header[512], uint64_t* ncch_offset, int* decrypted) {
  t_error[0] = 0;
  if (!d || d->size < 512) {
    set_past_end(512, 0);
    return -1;
  }
  if (dump_read_range(d, 0, header, 512) != 0) return -1;
  uint64_t off = 0;
  if (memcmp(header + 0x100, "NCSD", 4) == 0) {
    off = uint64_t(get_u32(header + 0x120)) * 512;
    if (off > d->size || d->size - off < 512) {
      set_past_end(512, off);
      return -1;
    }
    if (dump_read_range(d, off, header, 512) != 0) return -1;
  }
  if (memcmp(header + 0x100, "NCCH", 4) != 0) return -1;
  if (ncch_offset) *ncch_offset = off;
  int plain = 1;
  // Without the no-encryption flag the content may still be plain: the hash of the 1024 bytes
  // after the header is compared with the one stored at 0x160, and a match counts as decrypted.
  if (!(header[0x18F] & 0x04)) {
    uint64_t at = off + 512;
    if (at > d->size || d->size - at < 1024) {
      set_past_end(1024, at);
      return -1;
    }
    uint8_t exheader[1024];
    if (dump_read_range(d, at, exheader, sizeof exheader) != 0) return -1;
    uint8_t digest[32];
    sha256_buffer(exheader, sizeof exheader, digest);
    plain = memcmp(digest, header + 0x160, 32) == 0;
  }
  if (decrypted) *decrypted = plain;
  return 0;
}

uint64_t dump_size(const GameDump* d) { return d ? d->size : 0; }
int dump_is_compressed(const GameDump* d) { return d && d->compressed ? 1 : 0; }
const char* dump_last_error() { return t_error; }

uint64_t dump_get_u64(const void* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

void dump_get_stats(GameDump* d, DumpStats* out) {
  std::lock_guard<std::mutex> hold(d->lock);
  *out = d->stats;
  out->cache_capacity = d->cache_capacity;
  out->cache_used = d->cache_used;
}
