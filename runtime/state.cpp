// Quick save states: the file and its sections in order, the memory section,
// the background writer and the status text.
//
// A save is asked for, prepared on a thread of its own (its buffer and every
// page it will copy brought in) while the frame loop goes on, and collected at
// the first tick after that, while the guest threads are quiesced for the copy
// alone; a writer thread then compresses and writes the bytes. A load
// refuses a file larger than any state of this game from its header, reads
// and checks the whole file (every section, in check mode) while the game
// still runs, and only then stops the threads and applies it: a damaged or
// foreign file changes nothing.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/fs/fs.h"
#include "hle/hle.h"
#include "render/render.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"

namespace {

constexpr char kMagic[8] = {'Q', 'X', 'W', 'N', 'A', 'T', 'S', 'T'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kFlagCompressed = 1;
constexpr uint64_t kMaxBody = 0xFFFFFFFFull;
constexpr uint32_t kMaxLoadRanges = 0x10000;
constexpr size_t kFrameHead = 12;  // tag and u64 length
// Room for the sections but MEM: tables of a fixed largest size, of which the
// GSP's register shadow (8.25 MiB) and the objects with their file paths
// (about 7 MiB) are the largest; twice what they can be together.
constexpr uint64_t kOtherSections = 32u << 20;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t flags;
  uint64_t body_length;
  uint64_t code_hash;
};
static_assert(sizeof(Header) == STATE_HEADER_SIZE);

int kern_load(StateReader* r) { return kernel_load_state(r); }
int fs_load(StateReader* r) {
  fs_load_archives(r);
  return r->damaged ? -1 : 0;
}

// The sections in the order a save writes them; `load_order` is the order a
// load reads them in (MEM, applied first, has none).
struct Section {
  char tag[5];
  void (*save)(StateWriter*);
  int (*load)(StateReader*);
  int load_order;
};
const Section kSections[] = {
    {"MEM ", state_save_memory, nullptr, -1},
    {"KERN", kernel_save_state, kern_load, 1},
    {"SERV", srv_save_state, srv_load_state, 2},
    {"GSP ", gsp_save_state, gsp_load_state, 3},
    {"PICA", pica_save_state, pica_load_state, 4},
    {"DSP ", dsp_save_state, dsp_load_state, 5},
    {"FS  ", fs_save_archives, fs_load, 6},
    {"OBJS", kernel_save_objects, kernel_load_objects, 0},
};
constexpr int kSectionCount = int(sizeof kSections / sizeof kSections[0]);
constexpr int kMemSection = 0;
constexpr int kKernSection = 1;
constexpr int kPicaSection = 4;

StateLoadCost g_cost;  // the last load's; main thread

struct Status {
  std::mutex lock;
  char text[160] = {};
  bool fresh = false;
} g_status;

// The writer thread of the last save; main thread only, but for `done`, which
// the thread sets as it ends.
struct Writer {
  pthread_t thread{};
  bool joinable = false;
  std::atomic<bool> done{false};
} g_writer;

// The sections but MEM of a save, kept for the next one, and what a save's
// buffer leaves for them (from the last save); main thread.
StateWriter g_rest{};
size_t g_rest_guess = 1u << 20;
uint64_t g_last_hold_ns = 0;  // how long the last save held the game

// Large buffers (a body, a file read whole) are mappings kept for the next
// save or load: fresh pages cost a fault each, which would stall the game
// while a save collects. `ready` bytes from the start are known to be in
// place. Main thread and writer thread.
struct Block {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t ready = 0;
};
struct Blocks {
  std::mutex lock;
  Block spare[2];  // a load holds two at once: the file and its body
} g_blocks;

Block block_take(size_t need) {
  Block old;
  {
    std::lock_guard<std::mutex> hold(g_blocks.lock);
    for (Block& b : g_blocks.spare) {
      if (b.data && b.size >= need) return std::exchange(b, Block{});
    }
    // None is large enough: the smaller spare makes way.
    Block& small =
        g_blocks.spare[0].size <= g_blocks.spare[1].size ? g_blocks.spare[0] : g_blocks.spare[1];
    old = std::exchange(small, Block{});
  }
  if (old.data) munmap(old.data, old.size);
  constexpr size_t kHuge = 2u << 20;
  size_t size = (need + kHuge - 1) / kHuge * kHuge;
  if (size == 0) size = kHuge;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Block{};
  madvise(p, size, MADV_HUGEPAGE);
  return Block{static_cast<uint8_t*>(p), size, 0};
}

void block_give(Block b) {
  if (!b.data) return;
  {
    std::lock_guard<std::mutex> hold(g_blocks.lock);
    for (Block& spare : g_blocks.spare) {
      if (!spare.data || spare.size < b.size) std::swap(b, spare);
      if (!b.data) break;
    }
  }
  if (b.data) munmap(b.data, b.size);
}

// Large copies run in pieces on a few threads: page faults are taken in
// parallel. A piece without a source or without a destination only brings
// the pages of its other side in.
struct Copy {
  uint8_t* to;
  const uint8_t* from;
  size_t size;
};
struct CopyWork {
  std::vector<Copy> pieces;
  std::atomic<size_t> next{0};
};

// Brings the pages of a piece's one side in. Fresh pages fault on their
// first access, and in a virtual machine even pages the kernel has in place
// can cost as much on theirs: one access a page does it.
void bring_pages_in(const Copy& c) {
  constexpr size_t kPage = 4096;
  if (c.size == 0) return;
  if (c.to) {
    for (size_t at = 0; at < c.size; at += kPage) c.to[at] = 0;
    return;
  }
  // Guest memory, which the game may write meanwhile: the values read are
  // dropped. A page the game never touched maps the zero page.
  const volatile uint8_t* from = c.from;
  uint8_t sink = from[c.size - 1];
  for (size_t at = 0; at < c.size; at += kPage) sink = uint8_t(sink + from[at]);
  (void)sink;
}

void copy_piece(const Copy& c) {
  if (c.to && c.from) {
    memcpy(c.to, c.from, c.size);
  } else {
    bring_pages_in(c);
  }
}

void* copy_pieces(void* arg) {
  auto* work = static_cast<CopyWork*>(arg);
  for (size_t i; (i = work->next.fetch_add(1)) < work->pieces.size();) {
    copy_piece(work->pieces[i]);
  }
  return nullptr;
}

void copy_all(const std::vector<Copy>& copies) {
  constexpr size_t kPiece = 4u << 20;
  CopyWork work;
  size_t total = 0;
  for (const Copy& c : copies) {
    for (size_t at = 0; at < c.size; at += kPiece) {
      work.pieces.push_back(Copy{c.to ? c.to + at : nullptr, c.from ? c.from + at : nullptr,
                                 std::min(kPiece, c.size - at)});
    }
    total += c.size;
  }
  int helpers = total < 4 * kPiece ? 0 : std::clamp(kernel_online_cpus(), 1, 4) - 1;
  pthread_t threads[3];
  int started = 0;
  for (int i = 0; i < helpers; ++i) {
    if (pthread_create(&threads[started], nullptr, copy_pieces, &work) == 0) started++;
  }
  copy_pieces(&work);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
}

// What the MEM section holds: the ranges, their total, and the addresses of
// the decrement-and-wait arbitrations under way.
struct MemPlan {
  std::vector<StateRange> ranges = std::vector<StateRange>(STATE_MAX_RANGES);
  int count = 0;
  uint64_t bytes = 0;
  uint32_t waiters[64];
  int waiting = 0;
};

void plan_memory(MemPlan* p) {
  p->count = state_collect_memory_ranges(p->ranges.data());
  p->waiting = kernel_arbiter_waiters(p->waiters, 64);
  for (int i = 0; i < p->count; ++i) p->bytes += p->ranges[i].length;
}

size_t mem_size(const MemPlan& p) { return 4 + size_t(p.count) * 8 + size_t(p.bytes); }

// The guest ranges whose pages a save brought in last. They stay in place
// until a load drops the pages its state does not cover; main thread.
std::vector<StateRange> g_ranges_in;

// A save's preparation: the main thread fills in the work, a thread of its
// own does it while the game and the frame loop run on.
struct Preparation {
  size_t need = 0;                // the body's expected size
  std::vector<StateRange> guest;  // guest ranges not brought in by the last save
  uint8_t* rest = nullptr;        // a fresh buffer for the other sections
  size_t rest_size = 0;
  Block block;  // the buffer the state is collected into, taken here
};

// Brings in every page the save's copy will touch: the first `need` bytes of
// its buffer not yet in place, a fresh buffer for the other sections, and the
// guest ranges. Under the hold the copy then takes no page faults.
void prepare(Preparation* p) {
  if (state_worker_hook) state_worker_hook("prepare");
  p->block = block_take(p->need);
  Block& b = p->block;
  const size_t need = std::min(p->need, b.size);
  std::vector<Copy> pages;
  if (b.data && b.ready < need) pages.push_back(Copy{b.data + b.ready, nullptr, need - b.ready});
  if (p->rest) pages.push_back(Copy{p->rest, nullptr, p->rest_size});
  for (const StateRange& r : p->guest)
    pages.push_back(Copy{nullptr, guest_ptr(r.address), r.length});
  copy_all(pages);
  if (b.data) b.ready = std::max(b.ready, need);
}

// Writes the MEM section data (mem_size bytes) at out.
void write_memory(const MemPlan& p, uint8_t* out) {
  uint32_t count = uint32_t(p.count);
  memcpy(out, &count, 4);
  memcpy(out + 4, p.ranges.data(), size_t(p.count) * sizeof(StateRange));
  uint8_t* const bytes = out + 4 + size_t(p.count) * 8;
  std::vector<Copy> copies;
  uint8_t* at = bytes;
  for (int i = 0; i < p.count; ++i) {
    copies.push_back(Copy{at, guest_ptr(p.ranges[i].address), p.ranges[i].length});
    at += p.ranges[i].length;
  }
  copy_all(copies);
  at = bytes;
  for (int i = 0; i < p.count; ++i) {
    const StateRange& r = p.ranges[i];
    // A thread waiting in a decrement-and-wait arbitration issues it again
    // after a load, decrementing once more: the copy carries the word from
    // before its first decrement.
    for (int k = 0; k < p.waiting; ++k) {
      uint32_t a = p.waiters[k];
      if (a < r.address || uint64_t(a) + 4 > uint64_t(r.address) + r.length) continue;
      uint32_t word;
      memcpy(&word, at + (a - r.address), 4);
      word += 1;
      memcpy(at + (a - r.address), &word, 4);
    }
    at += r.length;
  }
  fprintf(stderr, "state: %d memory ranges, %.1f MiB\n", p.count, double(p.bytes) / 1048576.0);
}

// A collected state on its way to the writer thread, which owns it.
struct Collected {
  Block body;
  size_t size = 0;
  char path[1100] = {};
};

// Appends one framed section: tag, u64 length, then what the owner writes.
void write_section(StateWriter* w, const Section& s) {
  uint64_t zero = 0;
  state_put(w, s.tag, 4);
  state_put(w, &zero, 8);
  size_t start = w->len;
  s.save(w);
  uint64_t length = w->len - start;
  memcpy(w->data + start - 8, &length, 8);
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Each section's data: the first frame with its tag, in one walk from the
// body's start that ends once every tag is found or at a frame that does not
// fit. False when a tag is missing.
bool find_sections(const uint8_t* body, size_t size, StateReader (&out)[kSectionCount]) {
  bool found[kSectionCount] = {};
  int missing = kSectionCount;
  size_t pos = 0;
  while (missing > 0 && size - pos >= kFrameHead) {
    g_cost.frames++;
    uint64_t length;
    memcpy(&length, body + pos + 4, 8);
    if (length > size - pos - kFrameHead) break;
    for (int i = 0; i < kSectionCount; ++i) {
      if (found[i] || memcmp(body + pos, kSections[i].tag, 4) != 0) continue;
      out[i] = StateReader{body + pos + kFrameHead, size_t(length), 0, 0, 0};
      found[i] = true;
      missing--;
      break;
    }
    pos += kFrameHead + size_t(length);
  }
  return missing == 0;
}

// The MEM section's table, once checked: at most 0x10000 ranges, each inside
// the guest space, and their bytes exactly what follows the table.
struct MemTable {
  uint32_t count = 0;
  const uint8_t* table = nullptr;
  const uint8_t* bytes = nullptr;
};
bool read_mem_table(const StateReader& r, MemTable* t) {
  if (r.size < 4) return false;
  uint32_t n = load_u32(r.data);
  if (n > kMaxLoadRanges || uint64_t(n) * 8 > r.size - 4) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t address = load_u32(r.data + 4 + 8 * i), length = load_u32(r.data + 8 + 8 * i);
    if (!guest_range_ok(address, length)) return false;
    total += length;
  }
  if (total != r.size - 4 - uint64_t(n) * 8) return false;
  *t = MemTable{n, r.data + 4, r.data + 4 + size_t(n) * 8};
  return true;
}

void apply_memory(const MemTable& t) {
  // What the state does not cover is zeroed; what it covers is overwritten,
  // so those pages are never dropped and faulted in again.
  std::vector<std::pair<uint64_t, uint64_t>> saved;
  for (uint32_t i = 0; i < t.count; ++i) {
    uint64_t a = load_u32(t.table + 8 * i), n = load_u32(t.table + 8 * i + 4);
    if (n) saved.emplace_back(a, a + n);
  }
  std::sort(saved.begin(), saved.end());
  std::vector<StateRange> now(STATE_MAX_RANGES);
  int n = state_collect_memory_ranges(now.data());
  for (int i = 0; i < n; ++i) {
    uint64_t at = now[i].address, end = at + now[i].length;
    for (const auto& [a, b] : saved) {
      if (b <= at) continue;
      if (a >= end) break;
      if (a > at) native_zero_guest(uint32_t(at), uint32_t(a - at));
      at = std::max(at, b);
    }
    if (at < end) native_zero_guest(uint32_t(at), uint32_t(end - at));
  }
  const uint8_t* bytes = t.bytes;
  std::vector<Copy> copies;
  for (uint32_t i = 0; i < t.count; ++i) {
    uint32_t address = load_u32(t.table + 8 * i), length = load_u32(t.table + 8 * i + 4);
    native_note_code_written(address, length);
    copies.push_back(Copy{guest_ptr(address), bytes, length});
    bytes += length;
  }
  copy_all(copies);
  // Hooks and renderers that compare page generations see every page anew.
  native_mark_all_pages_written();
  g_ranges_in.clear();
}

// Runs every section's load in the load order; with check set nothing
// changes. False when a section is damaged (for a real load: KERN's result
// and the damage of every other reader).
bool run_loads(StateReader (&readers)[kSectionCount], int check) {
  bool sound = true;
  for (int order = 0; order < kSectionCount - 1; ++order) {
    for (int i = 0; i < kSectionCount; ++i) {
      if (kSections[i].load_order != order) continue;
      StateReader r = readers[i];
      r.check = check;
      if (kSections[i].load(&r) != 0 || r.damaged) sound = false;
      if (!check && i == kPicaSection) pica_vk_reset_after_load();
      if (check && !sound) return false;
    }
  }
  return sound;
}

constexpr const char* kUnreadable = "The quick save could not be read";
constexpr const char* kDamaged = "The quick save is damaged";

// The header's own checks, then the bound on what it may claim: a body
// larger than any state of this game can be is refused before anything of it
// is read, inflated or given a buffer. `stored` is what follows the header.
const char* check_header(const Header& h, uint64_t stored) {
  // Flags this writer never sets mean a file from elsewhere.
  if (memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion ||
      h.flags > kFlagCompressed || h.body_length > kMaxBody) {
    return kUnreadable;
  }
  const uint64_t limit = state_body_limit();
  if (!(h.flags & kFlagCompressed)) return stored > limit ? kDamaged : nullptr;
  // zlib never makes more than compressBound of a body.
  if (h.body_length > limit || stored > compressBound(uLong(h.body_length))) return kDamaged;
  return nullptr;
}

// A file through the check pass: its body (inflated into `inflated` when it
// came compressed), each section's reader and the memory table.
struct Checked {
  Block inflated;
  StateReader readers[kSectionCount];
  MemTable mem;
};

// The check pass over a whole file in memory: header, bound, body, sections,
// and every section's load in check mode. Null when the file may be applied,
// else the refusal's status text; nothing of the game changes.
const char* check_file(const uint8_t* file, size_t size, Checked* c) {
  Header h;
  if (size < sizeof h) return kUnreadable;
  memcpy(&h, file, sizeof h);
  if (const char* refused = check_header(h, size - sizeof h)) return refused;
  const uint8_t* body = file + sizeof h;
  size_t body_size = size - sizeof h;
  if (h.flags & kFlagCompressed) {
    c->inflated = block_take(size_t(h.body_length));
    g_cost.taken += c->inflated.size;
    if (!c->inflated.data) return kUnreadable;
    uLongf out_size = uLongf(h.body_length);
    int rc = uncompress(c->inflated.data, &out_size, body, uLong(body_size));
    g_cost.inflated += out_size;
    if (rc != Z_OK || out_size != h.body_length) return kUnreadable;
    body = c->inflated.data;
    body_size = out_size;
  }
  if (h.code_hash != native_code_hash) {
    return "Not loaded: the quick save is from other game files or mods";
  }
  if (!find_sections(body, body_size, c->readers)) return kDamaged;
  bool sound = read_mem_table(c->readers[kMemSection], &c->mem) && run_loads(c->readers, 1);
  kernel_state_done();
  return sound ? nullptr : kDamaged;
}

// The load pass: stops the game, applies a checked file and resumes it.
void apply_checked(Checked& c) {
  // Only now is the game stopped; a stop that does not complete leaves it as
  // it was, as does a GX command that goes on.
  if (kernel_quiesce(1000) != 0) {
    state_set_status("Not loaded: the game is busy, try again");
    return;
  }
  if (kernel_stop_threads(3000) != 0) {
    kernel_resume_threads();
    state_set_status("Not loaded: the game is busy, try again");
    return;
  }
  if (gsp_quiesce(2000) != 0) {
    gsp_unlock();
    kernel_resume_threads();
    state_set_status("Not loaded: the GPU is busy, try again");
    return;
  }
  dsp_lock(1);
  apply_memory(c.mem);
  bool sound = run_loads(c.readers, 0);
  qm_hooks_reset_after_load();
  kernel_state_done();
  dsp_lock(0);
  gsp_unlock();
  kernel_resume_threads();
  state_set_status(sound ? "Loaded" : "Loaded, but the quick save was damaged");
}

void load_file(const uint8_t* file, size_t size) {
  Checked c;
  if (const char* refused = check_file(file, size, &c)) {
    state_set_status(refused);
  } else {
    apply_checked(c);
  }
  block_give(c.inflated);
}

bool read_file_at(int fd, void* out, size_t size, off_t at) {
  auto* p = static_cast<uint8_t*>(out);
  while (size > 0) {
    ssize_t n = pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    g_cost.read += uint64_t(n);
    p += n;
    size -= size_t(n);
    at += n;
  }
  return true;
}

// Reads a state file whole once its header has passed. Only a regular file is
// read: a FIFO's or a device's reads need never end.
const char* read_state_file(int fd, Block* file, size_t* size) {
  struct stat st;
  Header h;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(sizeof h) ||
      !read_file_at(fd, &h, sizeof h, 0)) {
    return kUnreadable;
  }
  if (const char* refused = check_header(h, uint64_t(st.st_size) - sizeof h)) return refused;
  *size = size_t(st.st_size);
  *file = block_take(*size);
  g_cost.taken += file->size;
  if (!file->data || !read_file_at(fd, file->data, *size, 0)) return kUnreadable;
  return nullptr;
}

bool write_all(FILE* f, const void* data, size_t size) {
  return size == 0 || fwrite(data, 1, size, f) == size;
}

// The body compressed with zlib at level 1 as it is written, or stored when
// the compressor cannot start; *written is what the file holds of it.
bool write_body(FILE* f, Header* h, const uint8_t* body, size_t size, uint64_t* written) {
  z_stream z{};
  bool packed = deflateInit(&z, 1) == Z_OK;
  h->flags = packed ? kFlagCompressed : 0;
  if (!write_all(f, h, sizeof *h)) {
    if (packed) deflateEnd(&z);
    return false;
  }
  if (!packed) {
    *written = size;
    return write_all(f, body, size);
  }
  std::vector<uint8_t> chunk(1u << 20);
  z.next_in = const_cast<uint8_t*>(body);
  bool ok = true;
  int rc = Z_OK;
  size_t left = size;
  while (ok && rc != Z_STREAM_END) {
    // avail_in is 32 bits wide: feed at most 1 GiB at a time.
    if (z.avail_in == 0 && left) {
      z.avail_in = uInt(std::min<size_t>(left, 1u << 30));
      left -= z.avail_in;
    }
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    rc = deflate(&z, left || z.avail_in ? Z_NO_FLUSH : Z_FINISH);
    ok = (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) &&
         write_all(f, chunk.data(), chunk.size() - z.avail_out);
  }
  *written = z.total_out;
  deflateEnd(&z);
  return ok;
}

// Writes the file through "<path>.tmp", synced, then moved over the path; a
// failure removes the temporary file and keeps the old state.
bool write_state_file(const char* path, Header* h, const uint8_t* body, size_t size,
                      uint64_t* written) {
  char tmp[1200];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  // The temporary file is made afresh: whatever lies at its name (a file a
  // killed save left, a FIFO whose open would block, a link) is removed, never
  // opened or written through.
  unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = write_body(f, h, body, size, written) && fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = fclose(f) == 0 && ok;
  if (ok) ok = native_rename_file(tmp, path) == 0;
  if (!ok) {
    remove(tmp);
    return false;
  }
  // The rename itself reaches the disk with the folder.
  std::string folder = path;
  size_t cut = folder.find_last_of('/');
  folder = cut == std::string::npos ? "." : folder.substr(0, cut ? cut : 1);
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

double mib(uint64_t bytes) { return double(bytes) / 1048576.0; }

}  // namespace

// --- status ---------------------------------------------------------------

void state_set_status(const char* text) {
  {
    std::lock_guard<std::mutex> hold(g_status.lock);
    snprintf(g_status.text, sizeof g_status.text, "%s", text);
    g_status.fresh = true;
  }
  fprintf(stderr, "state: %s\n", text);
}

int state_take_status(char out[160]) {
  std::lock_guard<std::mutex> hold(g_status.lock);
  if (!g_status.fresh) return 0;
  memcpy(out, g_status.text, sizeof g_status.text);
  g_status.fresh = false;
  return 1;
}

// --- path -----------------------------------------------------------------

int state_path_for(const char* settings_path, char out[1100]) {
  std::string folder = settings_path;
  size_t cut = folder.find_last_of("/\\");
  folder = (cut == std::string::npos ? std::string() : folder.substr(0, cut + 1)) + "../states";
  int n = snprintf(out, 1100, "%s/native-quick.state", folder.c_str());
  if (n < 0 || n >= 1100) {
    out[0] = 0;
    return -1;
  }
  native_make_folders(folder.c_str(), 0755);
  return 0;
}

int state_quick_path(char out[1100]) { return state_path_for(qm_settings_path().c_str(), out); }

// --- memory ---------------------------------------------------------------

void state_add_memory_range(StateRange* out, int* count, uint32_t address, uint32_t length) {
  // The game code and what earlier ranges hold are cut out: a region the
  // game mapped again over itself holds no guest byte twice, so a state is
  // never larger than the guest memory it covers.
  std::vector<std::pair<uint64_t, uint64_t>> cut;
  cut.reserve(size_t(*count) + 1);
  for (int i = 0; i < *count; ++i)
    cut.emplace_back(out[i].address, uint64_t(out[i].address) + out[i].length);
  if (native_code_start < native_code_end) cut.emplace_back(native_code_start, native_code_end);
  std::sort(cut.begin(), cut.end());
  auto add = [&](uint64_t a, uint64_t b) {
    if (b > a && *count < STATE_MAX_RANGES)
      out[(*count)++] = StateRange{uint32_t(a), uint32_t(b - a)};
  };
  uint64_t at = address;
  const uint64_t end = uint64_t(address) + length;
  for (const auto& [a, b] : cut) {
    if (a >= end) break;
    if (b <= at) continue;
    add(at, a);
    at = std::max(at, b);
  }
  add(at, end);
}

int state_collect_memory_ranges(StateRange out[STATE_MAX_RANGES]) {
  uint32_t bases[256], sizes[256], states[256];
  int regions = kernel_copy_regions(bases, sizes, states, 256);
  int count = 0;
  for (int i = 0; i < regions; ++i) state_add_memory_range(out, &count, bases[i], sizes[i]);
  state_add_memory_range(out, &count, 0x1F000000, 0x600000);  // VRAM
  state_add_memory_range(out, &count, 0x1FF00000, 0x80000);   // DSP RAM
  state_add_memory_range(out, &count, 0x1FF80000, 0x1000);    // configuration memory
  state_add_memory_range(out, &count, 0x10000000, 0x400000);
  // The threads' TLS: their own words and the IPC buffers of requests that a
  // load issues again.
  state_add_memory_range(out, &count, 0x1FF82000, 0x4000);
  return count;
}

void state_save_memory(StateWriter* w) {
  MemPlan plan;
  plan_memory(&plan);
  size_t size = mem_size(plan);
  if (size > w->cap - w->len) {
    auto* grown = static_cast<uint8_t*>(realloc(w->data, w->len + size));
    if (!grown) {
      fprintf(stderr, "state: out of memory\n");
      fflush(stderr);
      abort();
    }
    w->data = grown;
    w->cap = w->len + size;
  }
  write_memory(plan, w->data + w->len);
  w->len += size;
}

static_assert(sizeof(StateRange) == 8);

uint64_t state_body_limit() {
  // The memory section at its largest: a full range table, and once each
  // guest byte the game can have mapped when it saved (what it has mapped
  // now and all it may still map), the code left out.
  std::vector<StateRange> ranges(STATE_MAX_RANGES);
  int count = state_collect_memory_ranges(ranges.data());
  state_add_memory_range(ranges.data(), &count, 0, KERNEL_MAP_END);
  uint64_t bytes = 0;
  for (int i = 0; i < count; ++i) bytes += ranges[i].length;
  return kSectionCount * kFrameHead + 4 + 8 * uint64_t(STATE_MAX_RANGES) + bytes + kOtherSections;
}

// --- save -----------------------------------------------------------------

void (*state_held_hook)(const uint8_t* buffer, size_t size) = nullptr;
void (*state_worker_hook)(const char* step) = nullptr;

uint64_t state_last_save_hold_ns() { return g_last_hold_ns; }

namespace {

// The writer thread's body: compresses and writes the state, then gives its
// block back.
void state_writer_thread(Collected* s) {
  kernel_nice_helper_thread();
  if (state_worker_hook) state_worker_hook("write");
  Header h{};
  memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.body_length = s->size;
  h.code_hash = native_code_hash;
  uint64_t written = 0;
  bool ok = write_state_file(s->path, &h, s->body.data, s->size, &written);
  state_set_status(ok ? "Saved" : "The state could not be written");
  fprintf(stderr, "state: %s, %.1f MiB (%.1f MiB in memory)\n", s->path, mib(written),
          mib(s->size));
  block_give(s->body);
  delete s;
}

void* writer_entry(void* arg) {
  state_writer_thread(static_cast<Collected*>(arg));
  g_writer.done.store(true, std::memory_order_release);
  return nullptr;
}

void join_writer() {
  if (!g_writer.joinable) return;
  pthread_join(g_writer.thread, nullptr);
  g_writer.joinable = false;
}

// A save between its request and its collection; main thread only, but for
// `prepared`, which the preparation's thread sets as it ends.
struct PendingSave {
  enum Phase { kNone, kWaiting, kPreparing };
  Phase phase = kNone;  // kWaiting: for the last save's file to be written
  pthread_t thread{};
  bool joinable = false;
  std::atomic<bool> prepared{false};
  Preparation work;  // the preparation's thread owns it until `prepared`
} g_pending;

void* prepare_entry(void*) {
  prepare(&g_pending.work);
  g_pending.prepared.store(true, std::memory_order_release);
  return nullptr;
}

// Plans the preparation on the main thread (the memory map is read here) and
// starts it on a thread of its own.
void start_preparation() {
  MemPlan ahead;
  plan_memory(&ahead);
  Preparation& p = g_pending.work;
  p = Preparation{};
  p.need = kFrameHead + mem_size(ahead) + g_rest_guess;
  const bool same =
      g_ranges_in.size() == size_t(ahead.count) &&
      memcmp(g_ranges_in.data(), ahead.ranges.data(), g_ranges_in.size() * sizeof(StateRange)) == 0;
  if (!same) {
    p.guest.assign(ahead.ranges.begin(), ahead.ranges.begin() + ahead.count);
    g_ranges_in = p.guest;
  }
  StateWriter& rest = g_rest;
  if (rest.cap < g_rest_guess) {
    free(rest.data);
    rest.data = static_cast<uint8_t*>(calloc(1, g_rest_guess));
    rest.cap = rest.data ? g_rest_guess : 0;
    p.rest = rest.data;
    p.rest_size = rest.cap;
  }
  g_pending.prepared.store(false, std::memory_order_relaxed);
  g_pending.phase = PendingSave::kPreparing;
  if (pthread_create(&g_pending.thread, nullptr, prepare_entry, nullptr) == 0) {
    g_pending.joinable = true;
  } else {
    prepare_entry(nullptr);
  }
}

// Holds the game for the copy into a prepared block, lets it go and hands the
// state to the writer thread.
void collect(Block block) {
  double since = 0;
  const char* was = native_set_activity(ACTIVITY_MAIN, "making a quick save", &since);
  StateWriter& rest = g_rest;
  rest.len = 0;
  MemPlan plan;
  const int64_t hold_from = native_now_ns();
  // The save may come at the stop, after the game's main returned.
  if (kernel_quiesce_for_save(1000) != 0) {
    block_give(block);
    native_put_activity(ACTIVITY_MAIN, was, since);
    state_set_status("Not saved: the game is busy, try again");
    return;
  }
  if (gsp_quiesce(1000) != 0) {
    gsp_unlock();
    kernel_end_quiesce();
    block_give(block);
    native_put_activity(ACTIVITY_MAIN, was, since);
    state_set_status("Not saved: the GPU is busy, try again");
    return;
  }
  dsp_lock(1);
  // The sections after MEM first (they are small), so that the body is one
  // block of known size that guest memory is copied into once.
  for (int i = kMemSection + 1; i < kSectionCount; ++i) write_section(&rest, kSections[i]);
  plan_memory(&plan);
  size_t mem = mem_size(plan);
  auto* state = new Collected;
  state->size = kFrameHead + mem + rest.len;
  if (block.size < state->size) {
    // The game mapped more meanwhile.
    block_give(block);
    block = block_take(state->size);
  }
  state->body = block;
  g_rest_guess = rest.len + rest.len / 8 + (64u << 10);
  if (!state->body.data) {
    fprintf(stderr, "state: out of memory\n");
    fflush(stderr);
    abort();
  }
  uint8_t* body = state->body.data;
  if (state_held_hook) state_held_hook(body, state->size);
  uint64_t mem_length = mem;
  memcpy(body, kSections[kMemSection].tag, 4);
  memcpy(body + 4, &mem_length, 8);
  write_memory(plan, body + kFrameHead);
  memcpy(body + kFrameHead + mem, rest.data, rest.len);
  dsp_lock(0);
  gsp_unlock();
  kernel_end_quiesce();
  g_last_hold_ns = uint64_t(native_now_ns() - hold_from);
  kernel_state_done();
  native_put_activity(ACTIVITY_MAIN, was, since);

  // A file that no load would take must not replace the last one.
  if (state->size > state_body_limit()) {
    fprintf(stderr, "state: %.1f MiB is more than a load takes\n", mib(state->size));
    state_set_status("The state could not be written");
    block_give(state->body);
    delete state;
    return;
  }
  if (state_quick_path(state->path) != 0) {
    state_set_status("The state could not be written");
    block_give(state->body);
    delete state;
    return;
  }
  state_set_status("Saving...");
  g_writer.done.store(false, std::memory_order_relaxed);
  if (pthread_create(&g_writer.thread, nullptr, writer_entry, state) == 0) {
    g_writer.joinable = true;
  } else {
    state_writer_thread(state);
  }
}

// Moves a pending save on: its preparation starts once the last save's file
// is written, and it is collected once prepared. With `wait` set the main
// thread waits for both; else what is not done is left to a later tick.
void advance_save(bool wait) {
  PendingSave& p = g_pending;
  if (p.phase == PendingSave::kNone) return;
  double since = 0;
  const char* was =
      wait ? native_set_activity(ACTIVITY_MAIN, "finishing a quick save", &since) : nullptr;
  if (p.phase == PendingSave::kWaiting &&
      (wait || !g_writer.joinable || g_writer.done.load(std::memory_order_acquire))) {
    join_writer();
    start_preparation();
  }
  if (p.phase == PendingSave::kPreparing && (wait || p.prepared.load(std::memory_order_acquire))) {
    if (p.joinable) pthread_join(p.thread, nullptr);
    p.joinable = false;
    p.phase = PendingSave::kNone;
    collect(std::exchange(p.work.block, Block{}));
  }
  if (wait) native_put_activity(ACTIVITY_MAIN, was, since);
}

}  // namespace

void state_quick_save() {
  // A save already under way is collected after this request: it serves both.
  if (g_pending.phase != PendingSave::kNone) return;
  g_pending.phase = PendingSave::kWaiting;
  advance_save(false);
}

void state_tick() { advance_save(false); }

bool state_save_pending() { return g_pending.phase != PendingSave::kNone; }

void state_finish_save() { advance_save(true); }

void state_wait_writer() {
  advance_save(true);
  join_writer();
}

// --- load -----------------------------------------------------------------

StateLoadCost state_last_load_cost() { return g_cost; }

const char* state_check_file(const uint8_t* file, size_t size) {
  g_cost = StateLoadCost{};
  Checked c;
  const char* refused = check_file(file, size, &c);
  block_give(c.inflated);
  return refused;
}

void state_load_file(const uint8_t* file, size_t size) {
  g_cost = StateLoadCost{};
  load_file(file, size);
}

void state_quick_load() {
  g_cost = StateLoadCost{};
  state_wait_writer();
  char path[1100];
  // Not blocking: the open of a FIFO would wait for a writer.
  int fd = state_quick_path(path) == 0 ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    state_set_status("No quick save yet");
    return;
  }
  double since = 0;
  const char* was = native_set_activity(ACTIVITY_MAIN, "loading a quick save", &since);
  Block file;
  size_t size = 0;
  const char* refused = read_state_file(fd, &file, &size);
  close(fd);
  if (refused) {
    state_set_status(refused);
  } else {
    load_file(file.data, size);
  }
  block_give(file);
  native_put_activity(ACTIVITY_MAIN, was, since);
}
