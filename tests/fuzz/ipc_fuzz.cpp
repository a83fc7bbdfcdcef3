// Command buffers from the input sent through SendSyncRequest to the service
// table's handlers (and to the sessions they hand out, such as fs files), on
// a guest thread whose memory the input fills too. A handler may refuse; its
// reply keeps the command id and fits the buffer, and the host touches no
// memory outside the guest space and its own. The DSP's frames run after its
// requests, so its mixer reads what the input left in DSP memory.
//
// Input: guest_input.h.
#include "hle/dsp/dsp_internal.h"
#include "hle/ipc.h"
#include "tests/fuzz/guest_harness.h"

namespace {

constexpr int kMaxRequests = 16;
constexpr int kDspFrames = 2;
// A configuration block is written out at the size the game asks for, up to
// all of guest memory: minutes under the sanitizer and as much host memory.
// Sizes the target gives it stay below this; a range past the top still
// comes from a pointer word.
constexpr uint32_t kMaxConfigBlock = 1u << 20;

bool is_config_block_request(uint32_t handle, uint32_t header) {
  KernelObject* o = kernel_handle_lookup(handle);
  return o && o->kind == KOBJ_SESSION && o->port && o->port->handler == cfg_handle_request &&
         header >> 16 == 0x0001;
}

int row_count() {
  int n = 0;
  while (srv_port_row(n)) ++n;
  return n;
}

void run_request(const qmfuzz::IpcRequest& req, uint32_t sessions[]) {
  static const int rows = row_count();
  uint32_t handle;
  const ServicePort* row = nullptr;
  if (req.session >= qmfuzz::kSessionMadeHandle) {
    if (qmfuzz::harness_made_handles() == 0) return;
    handle = qmfuzz::harness_handle(2 + (req.session - qmfuzz::kSessionMadeHandle) % qmfuzz::harness_made_handles());
  } else {
    const int r = req.session % rows;
    row = srv_port_row(r);
    if (!sessions[r]) sessions[r] = srv_open_session(row->name);
    handle = sessions[r];
  }
  GuestThread* t = qmfuzz::harness_thread();
  uint32_t* cmd = ipc_command_buffer(t);
  for (size_t i = 0; i < req.words.size(); ++i) {
    uint32_t w = req.words[i];
    if (i < 32 && (req.handle_mask >> i & 1)) w = qmfuzz::harness_handle(w);
    if (i < 32 && (req.pointer_mask >> i & 1)) w = qmfuzz::harness_pointer(w);
    cmd[i] = w;
  }
  const uint32_t header = cmd[0];
  if (is_config_block_request(handle, header)) cmd[1] %= kMaxConfigBlock + 1;
  guest_cpu(t)->r[0] = handle;
  qmfuzz::harness_svc(0x32);

  const uint32_t result = guest_cpu(t)->r[0];
  QM_FUZZ_CHECK(result == KRESULT_SUCCESS || result == KRESULT_INVALID_HANDLE,
                "fuzz: SendSyncRequest answered %08x", result);
  if (result != KRESULT_SUCCESS) return;
  const uint32_t reply = cmd[0];
  const char* name = row ? row->name : "a session";
  QM_FUZZ_CHECK(ipc_command_id(reply) == ipc_command_id(header),
                "fuzz: %s answered command %08x with header %08x", name, header, reply);
  QM_FUZZ_CHECK(1 + ((reply >> 6) & 0x3F) + (reply & 0x3F) <= IPC_COMMAND_WORDS,
                "fuzz: %s's reply header %08x does not fit the buffer", name, reply);
  if (g_dsp.running.load()) {
    for (int i = 0; i < kDspFrames; ++i) dsp_run_frame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmfuzz::harness_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qmfuzz::ByteReader in(data, size);
  qmfuzz::harness_begin(qmfuzz::read_blocks(in));
  uint32_t sessions[64] = {};
  qmfuzz::IpcRequest req;
  for (int i = 0; i < kMaxRequests && qmfuzz::read_request(in, &req); ++i) run_request(req, sessions);
  qmfuzz::harness_end();
  return 0;
}
