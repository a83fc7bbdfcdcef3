// Seeds of the svc and IPC targets from the test titles: runs the game
// process on a title with every svc seen on its way to the kernel.
//
//   qm_fuzz_record SVC_FOLDER IPC_FOLDER SECONDS -- quillmere arguments...
//
// The svcs of each guest thread become inputs of up to 16 calls, handles the
// sequence made and pointers to what the svc reads turned into the target's
// picks; each request becomes an input of its own, the buffers its
// descriptors name copied into the data area (a request on a session that
// another request made, such as an fs file, follows that request). The
// process runs in a child, so a title that ends the process on purpose (the
// hostile ones) still leaves what it recorded.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hle/kernel_internal.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"
#include "tests/fuzz/guest_input.h"

namespace {

using qmfuzz::IpcRequest;
using qmfuzz::MemoryBlock;
using qmfuzz::SvcCall;
using Bytes = std::vector<uint8_t>;

constexpr size_t kSequenceCalls = 16;
constexpr uint32_t kCopyMax = 256;
constexpr int kSeedsPerHeader = 4;

std::string g_svc_dir, g_ipc_dir;
std::mutex g_lock;
void (*g_real_svc_enter)(GuestThread*, uint32_t, uint32_t);

uint64_t fnv(const Bytes& b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

void write_seed(const std::string& dir, const Bytes& data) {
  char name[32];
  snprintf(name, sizeof name, "/%016llx", (unsigned long long)fnv(data));
  if (FILE* f = fopen((dir + name).c_str(), "wb")) {
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
}

// The data area of one input: guest bytes copied in, their new addresses.
struct DataArea {
  Bytes bytes;
  uint32_t copy(uint32_t addr, uint32_t size) {
    size = size < kCopyMax ? size : kCopyMax;
    const uint32_t at = uint32_t(bytes.size());
    if (at + size > qmfuzz::kDataSize || !guest_range_ok(addr, size)) return at;
    bytes.insert(bytes.end(), guest_ptr(addr), guest_ptr(addr) + size);
    while (bytes.size() % 4) bytes.push_back(0);
    return at;
  }
  MemoryBlock block() const { return {qmfuzz::kAreaData, 0, bytes}; }
};

// ---- svcs ----

struct Sequence {
  std::vector<SvcCall> calls;
  std::vector<uint32_t> made;  // handles, in the order the calls made them
  DataArea data;
};
std::map<GuestThread*, Sequence> g_sequences;

bool records_svc(uint32_t num) { return svc_implemented(num) && num != 0x03 && num != 0x09 && num != 0x3C && num != 0x32; }

void flush(Sequence& s) {
  if (s.calls.empty()) return;
  Bytes out;
  qmfuzz::put_blocks(out, s.data.bytes.empty() ? std::vector<MemoryBlock>{} : std::vector<MemoryBlock>{s.data.block()});
  for (const SvcCall& c : s.calls) qmfuzz::put_call(out, c);
  write_seed(g_svc_dir, out);
  s = Sequence{};
}

void set_mode(SvcCall& c, int reg, uint8_t mode, uint32_t value) {
  c.modes = uint16_t((c.modes & ~(3u << (2 * reg))) | uint32_t(mode) << (2 * reg));
  c.r[reg] = value;
}

SvcCall describe_call(GuestThread* t, uint32_t num, Sequence& s) {
  const GuestCpu* cpu = guest_cpu(t);
  SvcCall c;
  c.number = uint8_t(num);
  for (int i = 0; i < 8; ++i) c.r[i] = cpu->r[i];
  for (int i = 0; i < 6; ++i) {
    if (c.r[i] == KHANDLE_CURRENT_THREAD) set_mode(c, i, qmfuzz::kModeHandle, 0);
    if (c.r[i] == t->handle) set_mode(c, i, qmfuzz::kModeHandle, 1);
    for (size_t k = 0; k < s.made.size(); ++k) {
      if (c.r[i] == s.made[k]) set_mode(c, i, qmfuzz::kModeHandle, uint32_t(2 + k));
    }
  }
  // What the svc reads through its pointers.
  auto pointer = [&](int reg, uint32_t size) { set_mode(c, reg, qmfuzz::kModePointer, s.data.copy(c.r[reg], size)); };
  switch (num) {
    case 0x2D: pointer(1, 12); break;                // ConnectToPort: the name
    case 0x25: pointer(1, 4 * (c.r[2] & 0x3F)); break;  // WaitSynchronizationN: the handles
    case 0x22: pointer(1, 4); break;                 // ArbitrateAddress: the word
    case 0x3D: pointer(0, c.r[1]); break;            // OutputDebugString
    case 0x3A: pointer(2, 4 * (c.r[3] & 0x3F)); break;  // GetResourceLimitValues: the names
    default: break;
  }
  return c;
}

// ---- requests ----

struct MadeBy {
  Bytes request;  // the input of the request that made the handle
  size_t index;   // among the handles that request made
};
std::map<uint32_t, MadeBy> g_made_by;
std::map<std::pair<std::string, uint32_t>, int> g_per_header;

int row_of(const char* name) {
  for (int i = 0; name && srv_port_row(i); ++i) {
    if (strcmp(srv_port_row(i)->name, name) == 0) return i;
  }
  return -1;
}

// The request as the IPC target reads it, buffers moved into the data area.
IpcRequest describe_request(const uint32_t* cmd, DataArea& data) {
  IpcRequest r;
  const uint32_t header = cmd[0];
  uint32_t n = 1 + ((header >> 6) & 0x3F) + (header & 0x3F);
  if (n > 64) n = 64;
  r.words.assign(cmd, cmd + n);
  auto pointer = [&](uint32_t i, uint32_t size) {
    if (i >= n || i >= 32) return;
    r.pointer_mask |= 1u << i;
    r.words[i] = data.copy(cmd[i], size);
  };
  for (uint32_t i = 1 + ((header >> 6) & 0x3F); i < n; ++i) {
    const uint32_t d = cmd[i];
    if ((d & 0xF) == 0) {
      i += (d >> 26) + 1;  // handles
    } else if ((d & 0xF) == 2) {
      pointer(i + 1, d >> 14);  // static buffer
      ++i;
    } else if (d & 8) {
      pointer(i + 1, d >> 4);  // mapped buffer
      ++i;
    } else {
      ++i;
    }
  }
  return r;
}

void record_request(GuestThread* t, uint32_t session, const char* port, const uint32_t* before,
                    const std::vector<uint32_t>& made) {
  const int row = row_of(port);
  auto key = std::make_pair(std::string(port ? port : "?"), before[0]);
  if (++g_per_header[key] > kSeedsPerHeader) return;

  DataArea data;
  IpcRequest req = describe_request(before, data);
  Bytes prefix;
  if (row >= 0) {
    req.session = uint8_t(row);
  } else {
    auto it = g_made_by.find(session);
    if (it == g_made_by.end()) return;
    prefix = it->second.request;
    req.session = uint8_t(qmfuzz::kSessionMadeHandle + it->second.index);
  }
  // The TLS: the static buffer descriptors the reply is written through (the
  // inputs stay small where there are none, so mutations land on the request).
  std::vector<MemoryBlock> blocks;
  if (!data.bytes.empty()) blocks.push_back(data.block());
  const uint8_t* p = guest_ptr(guest_cpu(t)->tpidruro + 0x180);
  size_t used = 0x80;
  while (used > 0 && p[used - 1] == 0) --used;
  if (used) blocks.push_back({qmfuzz::kAreaTls, 0x180, Bytes(p, p + used)});

  Bytes body;
  qmfuzz::put_request(body, req);
  Bytes out;
  qmfuzz::put_blocks(out, blocks);
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  write_seed(g_ipc_dir, out);
  // Sessions the request made: later requests on them follow this one.
  for (size_t k = 0; k < made.size(); ++k) g_made_by[made[k]] = {body, k};
}

// ---- the seam ----

std::vector<uint32_t> handle_table() {
  std::vector<uint32_t> taken;
  for (int i = 1; i < KERNEL_HANDLE_SLOTS; ++i) {
    if (g_kernel.handles[i].load()) taken.push_back(0x1000 + uint32_t(i));
  }
  return taken;
}

void record_svc_enter(GuestThread* t, uint32_t num, uint32_t svc_addr) {
  uint32_t before[64] = {};
  const uint32_t session = guest_cpu(t)->r[0];
  const char* port = num == 0x32 ? kernel_session_port_name(t, session) : nullptr;
  SvcCall call;
  std::vector<uint32_t> taken;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (num == 0x32) {
      if (const uint32_t* cmd = ipc_command_buffer(t)) memcpy(before, cmd, sizeof before);
    } else if (records_svc(num)) {
      call = describe_call(t, num, g_sequences[t]);
    }
    taken = handle_table();
  }
  g_real_svc_enter(t, num, svc_addr);
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<uint32_t> made;
  for (uint32_t h : handle_table()) {
    if (!std::binary_search(taken.begin(), taken.end(), h)) made.push_back(h);
  }
  if (num == 0x32) {
    record_request(t, session, port, before, made);
  } else if (records_svc(num)) {
    Sequence& s = g_sequences[t];
    s.calls.push_back(call);
    s.made.insert(s.made.end(), made.begin(), made.end());
    if (s.calls.size() >= kSequenceCalls) flush(s);
  }
}

void flush_all() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (auto& [t, s] : g_sequences) flush(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[4], "--") != 0) {
    fprintf(stderr, "usage: qm_fuzz_record SVC_FOLDER IPC_FOLDER SECONDS -- quillmere arguments...\n");
    return 2;
  }
  g_svc_dir = argv[1];
  g_ipc_dir = argv[2];
  const int seconds = atoi(argv[3]);
  pid_t child = fork();
  if (child == 0) {
    // The title's own lines go to its folder, not the build's output.
    if (FILE* log = freopen("record.log", "w", stdout)) dup2(fileno(log), 2);
    g_real_svc_enter = run_loop_calls.svc_enter;
    run_loop_calls.svc_enter = record_svc_enter;
    atexit(flush_all);
    argv[4] = argv[0];
    exit(native_main(argc - 4, argv + 4));
  }
  if (child < 0) return 1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      fprintf(stderr, "qm_fuzz_record: the title still ran after %d s; ended it\n", seconds);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
