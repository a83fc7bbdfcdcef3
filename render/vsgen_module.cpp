// The translator's outside face: shader keys, the identity, the table of
// Vulkan modules made from translated shaders, shaderc opened at run time, the
// compile on the drawing thread or on two background threads, and the OpenGL
// renderer's plain text.
//
// Locks: the table lock guards the module table, the queue lock the job list
// and the worker words; no code holds both.
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "hle/hle.h"
#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "vsgen_version.h"

namespace {

// shaderc's C interface, reached through dlopen.
using Compiler = void*;
using Options = void*;
using Result = void*;
struct Shaderc {
  Compiler (*compiler_initialize)();
  Options (*compile_options_initialize)();
  void (*set_optimization_level)(Options, int);
  void (*set_target_env)(Options, int, uint32_t);
  Result (*compile_into_spv)(Compiler, const char*, size_t, int, const char*, const char*,
                             Options);
  size_t (*result_get_length)(Result);
  const char* (*result_get_bytes)(Result);
  int (*result_get_compilation_status)(Result);
  const char* (*result_get_error_message)(Result);
  void (*result_release)(Result);
};
constexpr const char* kEntryNames[10] = {
    "shaderc_compiler_initialize",
    "shaderc_compile_options_initialize",
    "shaderc_compile_options_set_optimization_level",
    "shaderc_compile_options_set_target_env",
    "shaderc_compile_into_spv",
    "shaderc_result_get_length",
    "shaderc_result_get_bytes",
    "shaderc_result_get_compilation_status",
    "shaderc_result_get_error_message",
    "shaderc_result_release",
};
constexpr const char* kLibraryNames[] = {
    "libshaderc.so.1", "libshaderc_shared.so.1", "libshaderc_shared.so", "libshaderc.so", nullptr,
};
// The wrapper the build makes beside the programs, and the folder it made it
// in (cmake/Shaderc.cmake).
constexpr const char* kWrapper = "libshaderc_shared.so.1";
#ifdef QM_SHADERC_BUILD_LIB
constexpr const char* kBuildLib = QM_SHADERC_BUILD_LIB;
#else
constexpr const char* kBuildLib = "";
#endif
constexpr uint32_t kSpirvMagic = 0x07230203;

struct Entry {
  uint64_t key;
  VkShaderModule module;
  uint8_t* spirv;  // owned; null for a failed entry or when the copy failed
  size_t size;
  int pending;
};

struct Job {
  uint64_t key;
  char* text;
  size_t length;
  Job* next;
};

struct Switches {
  int read = 0;
  int opt = 0, sync = 0, trace = 0;
};

// Everything but the worker threads' own words; reset as one by the tests.
struct State {
  // Program hash, per shader-memory generation.
  int64_t hash_generation = -1;
  uint64_t program_hash = 0;
  char identity[48] = "";
  Switches sw;

  // 0 not tried, -1 off for the run, 1 ready.
  int shaderc_state = 0;
  Shaderc sc{};
  Compiler compiler = nullptr;
  Options options = nullptr;
  uint32_t target_version = 0;
  const char* const* library_names = kLibraryNames;

  // Drawing thread only.
  bool memo_valid = false;
  uint64_t memo_key = 0;
  VkShaderModule memo_module = VK_NULL_HANDLE;

  // Under the table lock.
  Entry* table = nullptr;
  int count = 0, capacity = 0;
};
State g_vsgen;
std::mutex g_table_lock;

// Under the queue lock. The threads live until the process ends, so their
// words are never destroyed.
struct Queue {
  std::mutex lock;
  std::condition_variable wake;
  Job* head = nullptr;
  Job* tail = nullptr;
  bool started = false;
  int serving = 0;    // threads started and not yet given up
  bool dead = false;  // none can compile: jobs fail at once
  VkDevice device = VK_NULL_HANDLE;
  int epoch = 0;  // raised by the tests' reset: older threads leave
};
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

void* (*g_alloc)(size_t) = malloc;
int (*g_start_thread)(pthread_t*, void* (*)(void*), void*) = [](pthread_t* t, void* (*f)(void*),
                                                               void* a) {
  return pthread_create(t, nullptr, f, a);
};

void mix_word(uint64_t& h, uint32_t w) {
  h = (h ^ w) * 0x100000001b3ull;
  h ^= h >> 31;
}

void read_switches() {
  if (g_vsgen.sw.read) return;
  g_vsgen.sw.read = 1;
  if (const char* s = getenv("ZUM_VSGEN_OPT")) {
    const long v = strtol(s, nullptr, 10);
    g_vsgen.sw.opt = v < 0 || v > 2 ? 0 : int(v);
  }
  g_vsgen.sw.sync = getenv("ZUM_VSGEN_SYNC") != nullptr;
  g_vsgen.sw.trace = getenv("ZUM_VSGEN_TRACE") != nullptr;
}

void print_text_when_traced(const char* text, size_t length) {
  if (getenv("ZUM_VK_TRACE")) fprintf(stderr, "%.*s\n", int(length), text);
}

// Appends under the table lock; false when the table cannot grow.
bool append_locked(uint64_t key, VkShaderModule module, const void* spirv, size_t size,
                   int pending) {
  if (g_vsgen.count == g_vsgen.capacity) {
    const int capacity = g_vsgen.capacity ? g_vsgen.capacity * 2 : 64;
    void* grown = realloc(g_vsgen.table, sizeof(Entry) * size_t(capacity));
    if (!grown) return false;
    g_vsgen.table = static_cast<Entry*>(grown);
    g_vsgen.capacity = capacity;
  }
  Entry& e = g_vsgen.table[g_vsgen.count];
  e = Entry{key, module, nullptr, 0, pending};
  if (spirv && size) {
    // Without a copy the shader still draws; it is only not saved.
    e.spirv = static_cast<uint8_t*>(g_alloc(size));
    if (e.spirv) {
      memcpy(e.spirv, spirv, size);
      e.size = size;
    }
  }
  ++g_vsgen.count;
  return true;
}

bool append_module(uint64_t key, VkShaderModule module, const void* spirv, size_t size,
                   int pending) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  return append_locked(key, module, spirv, size, pending);
}

void add_failed(uint64_t key) {
  vsgen_failed_count.fetch_add(1, std::memory_order_relaxed);
  append_module(key, VK_NULL_HANDLE, nullptr, 0, 0);
}

Entry* find_locked(uint64_t key) {
  for (int i = 0; i < g_vsgen.count; ++i) {
    if (g_vsgen.table[i].key == key) return &g_vsgen.table[i];
  }
  return nullptr;
}

VkShaderModule make_module(VkDevice device, const void* words, size_t size) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  info.codeSize = size;
  info.pCode = static_cast<const uint32_t*>(words);
  VkShaderModule module = VK_NULL_HANDLE;
  if (!pica_vk_fn.CreateShaderModule ||
      pica_vk_fn.CreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return module;
}

// What a compiling thread needs, copied for it when it starts so that it
// never reads the drawing thread's state.
struct Setup {
  Shaderc sc;
  uint32_t target_version;
  int opt, trace;
  int epoch;
};

Setup setup_now() {
  return Setup{g_vsgen.sc, g_vsgen.target_version, g_vsgen.sw.opt, g_vsgen.sw.trace, 0};
}

void set_options(const Setup& s, Options options) {
  s.sc.set_target_env(options, 0, s.target_version);
  s.sc.set_optimization_level(options, s.opt);
}

// One compile; null after a failure, which it reports. The caller releases
// a result it gets.
Result compile(const Shaderc& sc, Compiler compiler, Options options, const char* text,
               size_t length) {
  Result r = sc.compile_into_spv(compiler, text, length, 0, "pica_vs_gen.vert", "main", options);
  const char* why = nullptr;
  if (!r) {
    why = "(no result)";
  } else if (sc.result_get_compilation_status(r) != 0) {
    why = sc.result_get_error_message(r);
    if (!why) why = "";
  }
  if (!why) return r;
  fprintf(stderr, "vsgen: compile failed: %s\n", why);
  print_text_when_traced(text, length);
  if (r) sc.result_release(r);
  return nullptr;
}

std::string executable_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// What is opened, in order. The wrapper by its path first: in lib/ or ../lib/
// beside the executable (as its run path says) or in its own folder, then in
// the build's lib/, which a copy of the executable elsewhere still finds
// (Debian's libshaderc.so.1, which the names below reach, cannot be opened
// alone). The test names replace the whole list.
std::vector<std::string> library_candidates() {
  std::vector<std::string> out;
  if (g_vsgen.library_names == kLibraryNames) {
    const std::filesystem::path here = executable_folder();
    std::vector<std::filesystem::path> folders;
    if (!here.empty()) folders = {here / "lib", here.parent_path() / "lib", here};
    if (*kBuildLib) folders.emplace_back(kBuildLib);
    for (const std::filesystem::path& folder : folders) {
      const std::string path = (folder / kWrapper).lexically_normal().string();
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
    }
  }
  for (const char* const* name = g_vsgen.library_names; *name; ++name) out.emplace_back(*name);
  return out;
}

bool load_shaderc() {
  if (getenv("ZUM_VK_NO_VSGEN")) return false;
  void* library = nullptr;
  std::string tried, errors;
  for (const std::string& candidate : library_candidates()) {
    library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) break;
    tried += (tried.empty() ? "" : ", ") + candidate;
    // A library that is there but does not open says why.
    const char* why = dlerror();
    if (why && !strstr(why, "cannot open shared object file"))
      errors += std::string("vsgen: ") + why + "\n";
  }
  if (!library) {
    fprintf(stderr,
            "vsgen: no shaderc library opened (tried %s)\n%s"
            "vsgen: until the game starts again with %s (made in the build's lib folder) in "
            "%s/lib, every vertex shader runs in the GPU interpreter, which draws slowly\n",
            tried.c_str(), errors.c_str(), kWrapper, executable_folder().c_str());
    return false;
  }
  void* found[10];
  for (int i = 0; i < 10; ++i) {
    found[i] = dlsym(library, kEntryNames[i]);
    if (!found[i]) {
      fprintf(stderr, "vsgen: libshaderc lacks %s\n", kEntryNames[i]);
      return false;
    }
  }
  static_assert(sizeof(Shaderc) == sizeof found);
  memcpy(&g_vsgen.sc, found, sizeof found);
  g_vsgen.compiler = g_vsgen.sc.compiler_initialize();
  g_vsgen.options = g_vsgen.sc.compile_options_initialize();
  if (!g_vsgen.compiler || !g_vsgen.options) return false;
  g_vsgen.target_version = pica_vk_vk11_mode.load() ? 0x401000u : 0x403000u;
  set_options(setup_now(), g_vsgen.options);
  return true;
}

// Hands over what the background compile made to the entry that waits for it.
void finish_pending(uint64_t key, VkShaderModule module, const void* spirv, size_t size) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    Entry* e = nullptr;
    for (int i = 0; i < g_vsgen.count && !e; ++i) {
      if (g_vsgen.table[i].key == key && g_vsgen.table[i].pending) e = &g_vsgen.table[i];
    }
    if (e) {
      e->pending = 0;
      e->module = module;
      if (module && spirv && size) {
        e->spirv = static_cast<uint8_t*>(g_alloc(size));
        if (e->spirv) {
          memcpy(e->spirv, spirv, size);
          e->size = size;
        }
      }
    }
    // Counted before the entry can be seen done.
    (module ? vsgen_compiled_count : vsgen_failed_count).fetch_add(1, std::memory_order_relaxed);
  }
  if (module) pica_vk_note_new_shader();
}

void free_job(Job* job) {
  free(job->text);
  free(job);
}

// No thread can compile: what waits fails now, and nothing queues again.
void give_up_jobs(Job* jobs) {
  while (jobs) {
    Job* next = jobs->next;
    finish_pending(jobs->key, VK_NULL_HANDLE, nullptr, 0);
    free_job(jobs);
    jobs = next;
  }
}

// A thread that cannot serve leaves; the last one to leave fails the queue.
void leave_queue(int epoch) {
  Queue& q = queue();
  Job* orphans = nullptr;
  {
    std::lock_guard<std::mutex> hold(q.lock);
    if (epoch != q.epoch || --q.serving > 0) return;
    q.dead = true;
    orphans = q.head;
    q.head = q.tail = nullptr;
  }
  give_up_jobs(orphans);
}

double elapsed_ms(uint64_t since) { return double(pica_vk_now_ns() - since) / 1e6; }

}  // namespace

std::atomic<uint32_t>& vsgen_compiled_count = pica_vk_stats.vs_compiled;
std::atomic<uint32_t>& vsgen_failed_count = pica_vk_stats.vs_failed;

uint64_t vsgen_shader_key() {
  const uint32_t generation = PicaShaderMemory.generation.load(std::memory_order_acquire);
  if (g_vsgen.hash_generation != int64_t(generation)) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t w : PicaShaderMemory.program) mix_word(h, w);
    for (uint32_t w : PicaShaderMemory.descriptors) mix_word(h, w);
    g_vsgen.program_hash = h;
    g_vsgen.hash_generation = generation;
  }
  uint64_t h = g_vsgen.program_hash;
  const uint32_t* r = PicaRegisterFile;
  mix_word(h, r[0x2BA] & 0xFFFF);
  mix_word(h, r[0x2BB]);
  mix_word(h, r[0x2BC]);
  mix_word(h, r[0x2BD]);
  mix_word(h, uint32_t(pica_attribute_count() - 1) | (r[0x04F] & 7) << 8);
  for (uint32_t reg = 0x050; reg <= 0x056; ++reg) mix_word(h, r[reg]);
  return h;
}

const char* vsgen_identity() {
  read_switches();
  snprintf(g_vsgen.identity, sizeof g_vsgen.identity, "vsgen %.24s O%d%s", VSGEN_VERSION,
           g_vsgen.sw.opt, vsgen_flat_switch() ? " flat" : "");
  return g_vsgen.identity;
}

VkShaderModule vsgen_module_for_draw(VkDevice device) {
  if (g_vsgen.shaderc_state == 0) {
    read_switches();
    g_vsgen.shaderc_state = load_shaderc() ? 1 : -1;
  }
  if (g_vsgen.shaderc_state != 1) return VK_NULL_HANDLE;
  const uint64_t key = vsgen_shader_key();
  if (g_vsgen.memo_valid && g_vsgen.memo_key == key) return g_vsgen.memo_module;
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    if (const Entry* e = find_locked(key)) {
      if (e->pending) return VK_NULL_HANDLE;
      g_vsgen.memo_valid = true;
      g_vsgen.memo_key = key;
      g_vsgen.memo_module = e->module;
      return e->module;
    }
  }
  const char* label = "";
  const int translated = vsgen_translate(nullptr, &label);
  if (g_vsgen.sw.trace) fprintf(stderr, "vsgen: %016llx %s\n", (unsigned long long)key, label);
  if (translated != 0) {
    add_failed(key);
    return VK_NULL_HANDLE;
  }
  uint32_t length = 0;
  const char* text = vsgen_text(&length);

  if (g_vsgen.sw.sync) {
    Result r = compile(g_vsgen.sc, g_vsgen.compiler, g_vsgen.options, text, length);
    VkShaderModule module = VK_NULL_HANDLE;
    if (r) {
      const char* bytes = g_vsgen.sc.result_get_bytes(r);
      const size_t size = g_vsgen.sc.result_get_length(r);
      module = make_module(device, bytes, size);
      if (module && !append_module(key, module, bytes, size, 0)) {
        // Without a table entry the module could never be found again.
        pica_vk_fn.DestroyShaderModule(device, module, nullptr);
        module = VK_NULL_HANDLE;
      }
      g_vsgen.sc.result_release(r);
    }
    if (!module) {
      add_failed(key);
      return VK_NULL_HANDLE;
    }
    vsgen_compiled_count.fetch_add(1, std::memory_order_relaxed);
    pica_vk_note_new_shader();
    return module;
  }

  if (!append_module(key, VK_NULL_HANDLE, nullptr, 0, 1)) return VK_NULL_HANDLE;
  Job* job = static_cast<Job*>(g_alloc(sizeof(Job)));
  char* copy = static_cast<char*>(g_alloc(size_t(length) + 1));
  if (!job || !copy) {
    // The entry stays pending: this shader keeps its fallback for the run.
    free(job);
    free(copy);
    return VK_NULL_HANDLE;
  }
  memcpy(copy, text, length);
  copy[length] = 0;
  *job = Job{key, copy, length, nullptr};
  Queue& q = queue();
  bool refused = false;
  {
    std::lock_guard<std::mutex> hold(q.lock);
    if (!q.started) {
      q.started = true;
      q.device = device;
      for (int i = 0; i < 2; ++i) {
        Setup* setup = new Setup(setup_now());
        setup->epoch = q.epoch;
        pthread_t thread;
        if (g_start_thread(&thread, vsgen_compile_thread, setup) == 0) {
          pthread_detach(thread);
          ++q.serving;
        } else {
          delete setup;
        }
      }
      if (q.serving == 0) q.dead = true;
    }
    refused = q.dead;
    if (!refused) {
      if (q.tail) {
        q.tail->next = job;
      } else {
        q.head = job;
      }
      q.tail = job;
      q.wake.notify_one();
    }
  }
  if (refused) give_up_jobs(job);
  return VK_NULL_HANDLE;
}

void* vsgen_compile_thread(void* arg) {
  // Kept for the thread's life, which is the process's.
  const Setup& setup = *static_cast<Setup*>(arg);
  const Shaderc& sc = setup.sc;
  kernel_nice_helper_thread();
  Compiler compiler = sc.compiler_initialize();
  Options options = sc.compile_options_initialize();
  if (!compiler || !options) {
    leave_queue(setup.epoch);
    delete &setup;
    return nullptr;
  }
  set_options(setup, options);
  Queue& q = queue();
  for (;;) {
    Job* job;
    VkDevice device;
    {
      std::unique_lock<std::mutex> hold(q.lock);
      q.wake.wait(hold, [&] { return q.head != nullptr || q.epoch != setup.epoch; });
      if (q.epoch != setup.epoch) break;
      job = q.head;
      q.head = job->next;
      if (!q.head) q.tail = nullptr;
      device = q.device;
    }
    const uint64_t start = pica_vk_now_ns();
    Result r = compile(sc, compiler, options, job->text, job->length);
    VkShaderModule module = VK_NULL_HANDLE;
    const char* bytes = nullptr;
    size_t size = 0;
    if (r) {
      bytes = sc.result_get_bytes(r);
      size = sc.result_get_length(r);
      module = make_module(device, bytes, size);
    }
    if (setup.trace) {
      fprintf(stderr, "vsgen: %016llx compiled in %.1f ms (background)\n",
              (unsigned long long)job->key, elapsed_ms(start));
    }
    finish_pending(job->key, module, bytes, size);
    if (r) sc.result_release(r);
    free_job(job);
  }
  delete &setup;
  return nullptr;
}

int vsgen_glsl_for_gl(const char* clip_z, const char** text, uint32_t* length) {
  read_switches();
  const char* label = "";
  const int translated = vsgen_translate(clip_z && *clip_z ? clip_z : "(z)", &label);
  if (g_vsgen.sw.trace) {
    fprintf(stderr, "vsgen: %016llx %s (OpenGL)\n", (unsigned long long)vsgen_shader_key(),
            label);
  }
  if (translated != 0) return -1;
  *text = vsgen_text(length);
  return 0;
}

VkShaderModule vsgen_module_for_key(VkDevice device, uint64_t key, const void* spirv,
                                    size_t size) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    if (const Entry* e = find_locked(key)) return e->pending ? VK_NULL_HANDLE : e->module;
  }
  // Whatever the file said, only words that look like SPIR-V reach the driver.
  if (!spirv || size == 0 || size % 4 != 0) return VK_NULL_HANDLE;
  uint32_t magic;
  memcpy(&magic, spirv, 4);
  if (magic != kSpirvMagic) return VK_NULL_HANDLE;
  VkShaderModule module = make_module(device, spirv, size);
  if (!module) return VK_NULL_HANDLE;
  if (!append_module(key, module, spirv, size, 0)) {
    pica_vk_fn.DestroyShaderModule(device, module, nullptr);
    return VK_NULL_HANDLE;
  }
  return module;
}

int vsgen_key_of_module(VkShaderModule module, uint64_t* key) {
  if (!module) return 0;
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (int i = 0; i < g_vsgen.count; ++i) {
    if (g_vsgen.table[i].module == module) {
      *key = g_vsgen.table[i].key;
      return 1;
    }
  }
  return 0;
}

int vsgen_module_count() {
  std::lock_guard<std::mutex> hold(g_table_lock);
  return g_vsgen.count;
}

int vsgen_module_at(int i, uint64_t* key, const void** spirv, size_t* size) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (i < 0 || i >= g_vsgen.count || !g_vsgen.table[i].spirv) return 0;
  *key = g_vsgen.table[i].key;
  *spirv = g_vsgen.table[i].spirv;
  *size = g_vsgen.table[i].size;
  return 1;
}

// ---------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------
void vsgen_module_reset_for_tests(void (*destroy)(VkShaderModule)) {
  {
    std::lock_guard<std::mutex> hold(g_table_lock);
    for (int i = 0; i < g_vsgen.count; ++i) {
      if (destroy && g_vsgen.table[i].module) destroy(g_vsgen.table[i].module);
      free(g_vsgen.table[i].spirv);
    }
    free(g_vsgen.table);
  }
  // shaderc's compiler lives as long as the process, as in a game: kept
  // rather than dropped with the rest.
  static std::vector<void*>& kept = *new std::vector<void*>;
  if (g_vsgen.compiler) kept.push_back(g_vsgen.compiler);
  if (g_vsgen.options) kept.push_back(g_vsgen.options);
  g_vsgen = State{};
  vsgen_reset_switches_for_tests();
  // The threads started so far leave; the next job starts new ones.
  Queue& q = queue();
  std::lock_guard<std::mutex> hold(q.lock);
  ++q.epoch;
  q.started = false;
  q.dead = false;
  q.serving = 0;
  q.wake.notify_all();
}

void vsgen_set_shaderc_names_for_tests(const char* const* names) {
  g_vsgen.library_names = names ? names : kLibraryNames;
}

void vsgen_set_module_allocator_for_tests(void* (*alloc)(size_t)) {
  g_alloc = alloc ? alloc : malloc;
}

void vsgen_set_thread_starter_for_tests(int (*start)(pthread_t*, void* (*)(void*), void*)) {
  if (start) g_start_thread = start;
}

int vsgen_pending_jobs_for_tests() {
  Queue& q = queue();
  std::lock_guard<std::mutex> hold(q.lock);
  int n = 0;
  for (Job* j = q.head; j; j = j->next) ++n;
  return n;
}
