// The OpenGL program compile thread on the worker's shared context, and
// zum_gl_programs.bin, which carries translations, program descriptions and
// driver binaries from one run to the next. The GX thread never compiles or
// links: it queues table entries here and uses a program once its fence passed.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "hle/hle.h"
#include "render/pica_cache_seal.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_gl.h"

// These entry points are called here just where pica_gl_binaries is set, or, in load_binary, after
// build has tested it. Without program binaries each program is linked from its shaders.
extern PFNGLGETPROGRAMBINARYPROC pica_gl_get_program_binary;
extern PFNGLPROGRAMBINARYPROC pica_gl_program_binary;
extern PFNGLPROGRAMPARAMETERIPROC pica_gl_program_parameteri;

namespace {

using Clock = std::chrono::steady_clock;

// A ring whose read and write positions are equal counts as empty, so one slot must stay free. The
// extra slot lets PICA_GL_TABLE_MAX entries wait at once, which is enough as long as an entry is
// not queued twice.
constexpr int kRingSlots = PICA_GL_TABLE_MAX + 1;
constexpr int kSpecialisedMax = 4096;
constexpr int kSaveMax = 4096;
// The two size limits are checked by the scan before a record is allocated, so a damaged length
// cannot ask for a huge buffer.
constexpr uint32_t kTextMax = 4u << 20;
constexpr uint32_t kBinaryMax = 64u << 20;
const char kMagic[8] = {'Q', 'X', 'W', 'G', 'L', 'P', '0', '2'};
const char* const kFile = "zum_gl_programs.bin";
const char* const kTempFile = "zum_gl_programs.bin.tmp";
// Class, translation key, fragment key, flags, has-constants, words, format, size.
constexpr size_t kRecordFixed = 4 + 8 + 8 + 4 + 4 + 4 * PICA_GL_WORDS + 4 + 4;

// State shared by the queueing thread and the compile thread. job_mutex covers the ring, its
// positions and started; binary_mutex covers the binary, size and format of the table's programs.
// The worker releases job_mutex before it takes context_mutex, so a long build does not hold up
// queueing.
struct Worker {
  std::mutex job_mutex;
  std::condition_variable job_wake;
  uint32_t ring[kRingSlots];
  int read = 0, write = 0;
  bool started = false;

  // Held by the worker while it uses its context; taken for good as the
  // process ends.
  std::mutex context_mutex;

  std::mutex binary_mutex;
  // Set when a program was linked from shaders and so is not in the file yet; a save clears it.
  // Programs loaded from their binary leave it alone.
  std::atomic<int> dirty{0};
  std::atomic<int> ready{0};

  // Specialised fragment shaders by fragment key (worker thread only).
  struct Specialised {
    uint64_t key;
    GLuint shader;
  } specialised[kSpecialisedMax];
  int specialised_count = 0;
  bool trace = false;
};
// Never destroyed: the detached thread may still wait on its condition
// variable while the process exits, and destroying that would block.
Worker& g = *new Worker;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The vertex shader of a kind, compiling a translation the first time.
GLuint vertex_shader(uint32_t kind) {
  // Kinds 0 and 1 are the two base shaders, and from 2 on the kind is a translation's index plus
  // 2: kind 5 is translation 3.
  if (kind == 0) return pica_gl_base_cpu_vertex;
  if (kind == 1) return pica_gl_base_interpreter;
  PicaGlTranslation* t = pica_gl_translation(int(kind - 2));
  // Status 0 means not compiled yet, 1 compiled and -1 failed. A failure is kept, so later
  // programs of the same kind give up at once instead of compiling the text again.
  if (t->status.load(std::memory_order_acquire) == 0) {
    t->shader = video_gl_compile_shader("translated", GL_VERTEX_SHADER, nullptr, t->text);
    if (t->shader) {
      // The shader name is written before this release store, so a thread that reads 1 with
      // acquire also sees the name.
      t->status.store(1, std::memory_order_release);
      pica_gl_count_translation(true);
    } else {
      if (pica_gl_debug) fprintf(stderr, "%s\n", t->text);
      t->status.store(-1, std::memory_order_release);
      pica_gl_count_translation(false);
    }
  }
  return t->status.load(std::memory_order_relaxed) == 1 ? t->shader : 0;
}

// The fragment shader of an entry; *temporary when the caller must delete it
// after linking (the list of specialised shaders was full).
GLuint fragment_shader(const PicaGlProgram& p, bool* temporary) {
  *temporary = false;
  // Without constants in the program, bit 0 of the flags picks one of the two generic shaders,
  // which are shared and must not be deleted by the caller.
  if (!p.has_constants) return pica_gl_base_fragment[p.flags & 1];
  // Only the key is compared, so it has to stand for everything that goes into the header:
  // pica_gl_fragment_key mixes both the words and the no-depth-write flag into it.
  for (int i = 0; i < g.specialised_count; ++i)
    if (g.specialised[i].key == p.fragment_key) return g.specialised[i].shader;
  char header[2048];
  pica_gl_fragment_header(header, int(p.flags & 1), p.words);
  GLuint shader = pica_gl_host.fragment_source
                      ? video_gl_compile_shader("pica (specialized)", GL_FRAGMENT_SHADER, header,
                                                pica_gl_host.fragment_source)
                      : 0;
  // A failure is not entered in the list, so another program with the same key compiles the shader
  // again.
  if (!shader) return 0;
  if (g.specialised_count < kSpecialisedMax)
    g.specialised[g.specialised_count++] = {p.fragment_key, shader};
  else
    *temporary = true;
  return shader;
}

// Makes a program from its stored binary. A driver may refuse a binary it produced earlier, which
// shows as a failed link status; the result is then 0 and build links from the shaders instead.
GLuint load_binary(const PicaGlProgram& p) {
  void* binary;
  uint32_t size, format;
  {
    std::lock_guard<std::mutex> lock(g.binary_mutex);
    binary = p.binary;
    size = p.binary_size;
    format = p.binary_format;
  }
  // Only this thread replaces a stored binary, so it stays valid unlocked.
  if (!binary || !size) return 0;
  const VideoGlApi& gl = video_gl;
  GLuint program = gl.CreateProgram();
  pica_gl_program_binary(program, format, binary, GLsizei(size));
  GLint ok = 0;
  gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return program;
  gl.DeleteProgram(program);
  return 0;
}

// Replaces the entry's stored binary with the one the driver gives for a freshly linked program.
// The driver call runs before the lock is taken, so binary_mutex is held just for the swap.
void keep_binary(PicaGlProgram& p, GLuint program) {
  const VideoGlApi& gl = video_gl;
  GLint length = 0;
  gl.GetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
  void* fetched = nullptr;
  GLsizei got = 0;
  GLenum format = 0;
  // With no length, no memory or nothing returned, fetched stays or becomes null. The entry then
  // has no binary, and its record is saved with size 0, to be linked from shaders in the next run.
  if (length > 0 && (fetched = malloc(size_t(length)))) {
    pica_gl_get_program_binary(program, length, &got, &format, fetched);
    if (got <= 0) {
      free(fetched);
      fetched = nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(g.binary_mutex);
  // A binary that load_binary could not use may still be here, and is freed before the new one
  // takes its place.
  free(p.binary);
  p.binary = fetched;
  p.binary_size = fetched ? uint32_t(got) : 0;
  p.binary_format = fetched ? format : 0;
}

// Links an entry from its shaders; 0 when it failed (state -1 set).
GLuint link(PicaGlProgram& p) {
  const VideoGlApi& gl = video_gl;
  GLuint vertex = vertex_shader(p.kind);
  bool temporary = false;
  // The fragment shader is skipped when the vertex shader failed, so no specialised shader is
  // compiled for a program that cannot be linked.
  GLuint fragment = vertex ? fragment_shader(p, &temporary) : 0;
  if (!vertex || !fragment) return 0;
  GLuint program = gl.CreateProgram();
  gl.AttachShader(program, vertex);
  gl.AttachShader(program, fragment);
  // The hint takes effect at the next link, so it has to come before LinkProgram.
  if (pica_gl_binaries)
    pica_gl_program_parameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  gl.LinkProgram(program);
  if (temporary) gl.DeleteShader(fragment);  // freed with the program
  GLint ok = 0;
  gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = "";
    gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
    fprintf(stderr, "pica_gl: program (vertex %u, fragment %016llx) failed: %s\n", p.kind,
            (unsigned long long)p.fragment_key, log);
    gl.DeleteProgram(program);
    return 0;
  }
  if (pica_gl_binaries) keep_binary(p, program);
  return program;
}

// Finishes one queued entry: the stored binary first, then a link from shaders, then state -1 if
// both failed. It must run on the worker's context with context_mutex held, as the worker loop
// does.
void build(int index, Clock::time_point start) {
  const VideoGlApi& gl = video_gl;
  PicaGlProgram& p = *pica_gl_program(index);
  const char* how = "loaded";
  GLuint program = pica_gl_binaries ? load_binary(p) : 0;
  if (!program) {
    how = "made";
    program = link(p);
  }
  if (!program) {
    how = "failed";
    p.state.store(-1, std::memory_order_release);
  } else {
    pica_gl_bind_program_slots(program);
    gl.UseProgram(0);
    // The program and its fence are plain fields. Both are written before the release store of
    // state 1, so a thread that sees that state with acquire can read them.
    p.program = program;
    p.fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Another context waits for this fence, and without a flush here the fence command might not
    // reach the GPU, so the wait might not end.
    gl.Flush();
    g.ready.fetch_add(1);
    // Of the two names possible here, just "made" starts with m, so a program loaded from the file
    // does not cause the file to be written again.
    if (how[0] == 'm') g.dirty.store(1);
    p.state.store(1, std::memory_order_release);
  }
  if (g.trace)
    fprintf(stderr, "pica_gl: program %d (vertex %u, %s fragment) %s in %.1f ms\n", index, p.kind,
            p.has_constants ? "specialized" : "generic", how, ms_since(start));
}

// ---------------------------------------------------------------------------
// The file. Every record is sealed (pica_cache_seal.h), so damage is caught
// before a text is compiled or a binary reaches the driver.
// ---------------------------------------------------------------------------
struct Out {
  // Collects the whole file in memory. Numbers go in with the machine's own byte order, and get32
  // and get64 read them back the same way.
  std::vector<uint8_t> bytes;
  void put(const void* data, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), b, b + n);
  }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  // Seals the bytes from the given offset to the end, so it must be called right after the
  // record's last field. The reader expects the 8-byte checksum directly behind the record.
  void seal(size_t from) { pica_seal_record(bytes, from); }
};

// Reads with a count of the bytes left in the file, which lets the scan compare a stated length
// with what is really there before allocating. A read of 0 bytes succeeds, as a record without a
// binary needs.
struct In {
  FILE* file;
  uint64_t left;
  bool read(void* out, uint64_t n) {
    if (n > left || fread(out, 1, size_t(n), file) != n) return false;
    left -= n;
    return true;
  }
  bool u32(uint32_t* v) { return read(v, 4); }
  bool u64(uint64_t* v) { return read(v, 8); }
};

// Copied rather than cast because fields are not aligned in a record: the translation key of a
// program starts at byte 4.
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Writes a temporary file and renames it over the real one, so a write that fails halfway leaves
// the previous file in place.
bool write_file(const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(kTempFile, "wb");
  if (!f) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The call stands before "&& ok" so that it runs even after an earlier failure; for fclose
  // below, this keeps the file from staying open.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && native_rename_file(kTempFile, kFile) == 0) return true;
  remove(kTempFile);
  return false;
}

}  // namespace

void pica_gl_count_translation(bool compiled) {
  (compiled ? vsgen_compiled_count : vsgen_failed_count).fetch_add(1);
}

int pica_gl_ready_programs() { return g.ready.load(); }
int pica_gl_unsaved_programs() { return g.dirty.load(); }

// Appends a table entry for the compile thread and starts that thread on the first call. The new
// thread blocks on job_mutex until the entry is in the ring.
void pica_gl_queue_program(int index) {
  std::lock_guard<std::mutex> lock(g.job_mutex);
  if (!g.started) {
    // Set before the attempt, so a thread that could not start is not tried again; later calls
    // just fill the ring.
    g.started = true;
    try {
      std::thread(pica_gl_compile_thread).detach();
      // An exit() runs the driver's own exit handlers, which tear down what
      // a compile in flight still uses; registered after the driver's, this
      // one runs first.
      atexit(pica_gl_stop_compiles);
    } catch (const std::system_error&) {
      // As without a context for it: no new programs, the base ones stay.
      fprintf(stderr,
              "pica_gl: the program compile thread did not start: the generic programs stay\n");
      pica_gl_no_compiler.store(1, std::memory_order_release);
    }
  }
  g.ring[g.write] = uint32_t(index);
  g.write = (g.write + 1) % kRingSlots;
  g.job_wake.notify_one();
}

void pica_gl_compile_thread() {
  // The worker loop does not return, so the lines below run when binding the context failed.
  if (pica_gl_host.bind_worker_context() == 0) pica_gl_compile_worker();
  fprintf(stderr, "pica_gl: no context for the program compiles: the generic programs stay\n");
  pica_gl_no_compiler.store(1, std::memory_order_release);
}

void pica_gl_compile_worker() {
  kernel_nice_helper_thread();
  g.trace = getenv("ZUM_VSGEN_TRACE") != nullptr;
  Clock::time_point last_save = Clock::now();
  for (;;) {
    std::unique_lock<std::mutex> lock(g.job_mutex);
    // Runs while nothing is queued, with job_mutex held at the test. Saving is left to these idle
    // moments, and at least 5 seconds lie between the end of one save and the next.
    while (g.read == g.write) {
      if (g.dirty.load() && Clock::now() - last_save >= std::chrono::milliseconds(5000)) {
        // Released for the file write, so a thread that queues a program meanwhile is not held up.
        // The queue is tested again afterwards.
        lock.unlock();
        {
          // Held during the save as well, so pica_gl_stop_compiles waits for a save under way
          // before the process goes on exiting.
          std::lock_guard<std::mutex> in_context(g.context_mutex);
          pica_gl_save_program_cache();
        }
        last_save = Clock::now();
        lock.lock();
      } else if (g.dirty.load()) {
        // Unsaved programs are waiting for their 5 seconds, so the thread wakes after a second at
        // most to look at the time again. With nothing unsaved it sleeps until an entry is queued.
        g.job_wake.wait_until(lock, Clock::now() + std::chrono::seconds(1));
      } else {
        g.job_wake.wait(lock);
      }
    }
    int index = int(g.ring[g.read]);
    g.read = (g.read + 1) % kRingSlots;
    lock.unlock();
    std::lock_guard<std::mutex> in_context(g.context_mutex);
    build(index, Clock::now());
  }
}

// Waits for the build or save under way, then keeps the mutex for good, so the worker cannot start
// another. The once flag makes a second call harmless: locking again on the same thread would
// hang.
void pica_gl_stop_compiles() {
  static std::once_flag once;
  std::call_once(once, [] { g.context_mutex.lock(); });
}

// Latest use first; equal uses go by table index, which makes the order definite.
bool pica_gl_compare_program_use(const std::pair<uint64_t, int>& a,
                                 const std::pair<uint64_t, int>& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second < b.second;
}

void pica_gl_save_program_cache() {
  if (!pica_gl_preload_on.load()) return;
  std::lock_guard<std::mutex> lock(g.binary_mutex);
  // Cleared before the table is read, so a program finished after this point sets it again and
  // gets its own save.
  g.dirty.store(0);
  // Both counts are taken once. Entries added during the save are left for the next one, and
  // marked, sized by this count, is not indexed past its end.
  const int programs = pica_gl_program_table_count();
  const int translations = pica_gl_translation_count();
  std::vector<std::pair<uint64_t, int>> kept;
  std::vector<uint8_t> marked;
  Out out;
  try {
    kept.reserve(size_t(programs));
    marked.assign(size_t(translations), 0);
  } catch (...) {
    return;
  }
  for (int i = 0; i < programs; ++i) {
    const PicaGlProgram& p = *pica_gl_program(i);
    if (p.state.load(std::memory_order_acquire) > 0)
      kept.emplace_back(p.last_use.load(std::memory_order_relaxed), i);
  }
  std::sort(kept.begin(), kept.end(), pica_gl_compare_program_use);
  // The list is sorted by use, so this drops the programs used longest ago.
  if (kept.size() > size_t(kSaveMax)) kept.resize(kSaveMax);
  for (const auto& k : kept) {
    uint32_t kind = pica_gl_program(k.second)->kind;
    if (kind >= 2 && int(kind - 2) < translations) marked[kind - 2] = 1;
  }

  out.put(kMagic, sizeof kMagic);
  out.put(pica_gl_identity, sizeof pica_gl_identity);
  uint32_t written = 0;
  // Status 0 counts too: a program loaded from its binary does not compile its translated text,
  // yet a later run needs that text if the driver refuses the binary.
  auto worth_writing = [&](int i) {
    const PicaGlTranslation& t = *pica_gl_translation(i);
    return marked[size_t(i)] && t.text && t.status.load(std::memory_order_acquire) >= 0;
  };
  for (int i = 0; i < translations; ++i) written += worth_writing(i);
  out.u32(written);
  for (int i = 0; i < translations; ++i) {
    if (!worth_writing(i)) continue;
    const PicaGlTranslation& t = *pica_gl_translation(i);
    size_t from = out.bytes.size();
    out.u64(t.key);
    out.u32(t.length);
    out.put(t.text, t.length);
    out.seal(from);
  }
  out.u32(uint32_t(kept.size()));
  for (const auto& k : kept) {
    const PicaGlProgram& p = *pica_gl_program(k.second);
    size_t from = out.bytes.size();
    // A translation's index depends on the order of adding and may differ in the next run, so the
    // file holds class 2 and the translation's key. Kind 7 is written as class 2 with the key of
    // translation 5.
    out.u32(p.kind < 2 ? p.kind : 2);
    out.u64(p.kind < 2 ? 0 : pica_gl_translation(int(p.kind - 2))->key);
    out.u64(p.fragment_key);
    out.u32(p.flags);
    out.u32(p.has_constants);
    out.put(p.words, sizeof p.words);
    const uint32_t size = p.binary ? p.binary_size : 0;
    out.u32(size ? p.binary_format : 0);
    out.u32(size);
    if (size) out.put(p.binary, size);
    out.seal(from);
  }
  write_file(out.bytes);
}

// Returns -1 when the file is not of this format and identity, 1 when it breaks off or is damaged,
// and 0 when read to the end. Records before the damage have already gone to the sink and stay in
// use.
int pica_gl_scan_program_cache(FILE* f, const char identity[256], const PicaGlCacheSink& sink) {
  In in{f, 0};
  if (fseek(f, 0, SEEK_END) == 0) {
    long size = ftell(f);
    in.left = size > 0 ? uint64_t(size) : 0;
  }
  rewind(f);
  char magic[8], found[256];
  if (!in.read(magic, 8) || !in.read(found, 256) || memcmp(magic, kMagic, 8) != 0 ||
      memcmp(found, identity, 256) != 0)
    return -1;
  std::vector<uint8_t> record;
  uint32_t count = 0;
  // Each translation takes at least its key, length and checksum.
  if (!in.u32(&count) || count > PICA_GL_TABLE_MAX || uint64_t(count) * 20 > in.left) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t head[12];
    if (!in.read(head, 12)) return 1;
    const uint32_t length = get32(head + 8);
    // The 8 bytes added are the checksum that must still follow the text.
    if (length > kTextMax || uint64_t(length) + 8 > in.left) return 1;
    record.resize(12 + size_t(length));
    memcpy(record.data(), head, 12);
    uint64_t sum = 0;
    if (!in.read(record.data() + 12, length) || !in.u64(&sum)) return 1;
    if (!pica_record_sealed(record.data(), record.size(), sum)) return 1;
    // The text lies in a buffer that the next record overwrites and has no terminating zero, so
    // the sink must take its copy during the call and go by the length.
    sink.translation(get64(head), reinterpret_cast<const char*>(record.data() + 12), length);
  }
  if (!in.u32(&count) || count > PICA_GL_TABLE_MAX ||
      uint64_t(count) * (kRecordFixed + 8) > in.left)
    return 1;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t fixed[kRecordFixed];
    if (!in.read(fixed, kRecordFixed)) return 1;
    const uint32_t size = get32(fixed + kRecordFixed - 4);
    if (size > kBinaryMax || uint64_t(size) + 8 > in.left) return 1;
    record.resize(kRecordFixed + size_t(size));
    memcpy(record.data(), fixed, kRecordFixed);
    uint64_t sum = 0;
    if (!in.read(record.data() + kRecordFixed, size) || !in.u64(&sum)) return 1;
    if (!pica_record_sealed(record.data(), record.size(), sum)) return 1;
    PicaGlCacheProgram p;
    // The offsets follow the order of writing: class at 0, translation key at 4, fragment key at
    // 12, flags at 20, has-constants at 24, words from 28, then format and size in the last 8
    // bytes.
    p.kind_class = get32(fixed);
    p.translation_key = get64(fixed + 4);
    p.fragment_key = get64(fixed + 12);
    p.flags = get32(fixed + 20);
    p.has_constants = get32(fixed + 24);
    memcpy(p.words, fixed + 28, sizeof p.words);
    p.binary_format = get32(fixed + kRecordFixed - 8);
    p.binary_size = size;
    p.binary = size ? record.data() + kRecordFixed : nullptr;
    if (!sink.program(p)) return 1;
  }
  return 0;
}

void pica_gl_read_program_cache() {
  FILE* f = fopen(kFile, "rb");
  if (!f) return;
  const Clock::time_point start = Clock::now();
  int translations = 0, programs = 0, binaries = 0;
  PicaGlCacheSink sink;
  sink.translation = [&](uint64_t key, const char* text, uint32_t length) {
    if (pica_gl_add_translation(key, text, length) >= 0) ++translations;
  };
  sink.program = [&](const PicaGlCacheProgram& r) {
    uint32_t kind;
    if (r.kind_class == 2) {
      int t = pica_gl_find_translation(r.translation_key);
      // Returning true skips this record and goes on with the next; false would end the scan.
      if (t < 0) return true;
      kind = 2 + uint32_t(t);
    } else if (r.kind_class < 2) {
      kind = r.kind_class;
    } else {
      return true;
    }
    // Programs of CPU vertices only when vertex shaders run on the CPU.
    if ((kind != 0) != (pica_gl_gpu_vs_on != 0)) return true;
    const int before = pica_gl_program_table_count();
    int index = pica_gl_find_or_add_program(kind, r.fragment_key, r.flags & 1,
                                            r.has_constants ? r.words : nullptr);
    // An index below the earlier count is an entry that was in the table before this record, so it
    // is not queued again from here.
    if (index < 0 || index < before) return true;
    if (r.binary_size) {
      void* binary = malloc(r.binary_size);
      if (!binary) return false;
      memcpy(binary, r.binary, r.binary_size);
      PicaGlProgram& p = *pica_gl_program(index);
      // The worker may already be building programs queued from earlier records, and it reads and
      // replaces these fields under the same lock.
      std::lock_guard<std::mutex> lock(g.binary_mutex);
      p.binary = binary;
      p.binary_size = r.binary_size;
      p.binary_format = r.binary_format;
      ++binaries;
    }
    // Queued after the binary is in place; the other way round, the worker could find none and
    // link from shaders.
    pica_gl_queue_program(index);
    ++programs;
    return true;
  };
  int result = pica_gl_scan_program_cache(f, pica_gl_identity, sink);
  fclose(f);
  if (result < 0) {
    fprintf(stderr,
            "pica_gl: zum_gl_programs.bin is from another build or graphics driver: programs are "
            "made when needed and saved again\n");
    return;
  }
  fprintf(stderr,
          "pica_gl: zum_gl_programs.bin: %d translations, %d programs (%d binaries) queued "
          "(%.0f ms)%s\n",
          translations, programs, binaries, ms_since(start),
          result == 0 ? "" : ", the rest unreadable");
}
