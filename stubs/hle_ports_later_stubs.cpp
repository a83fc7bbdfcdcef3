// Placeholders for the dsp::DSP and gsp::Gpu handlers named by the
// service table: each answers with the common reply until its service is
// built; whoever builds one deletes its function here.
#include "hle/ipc.h"
#include "stubs/recorder.h"

void dsp_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  stub_record("dsp_handle_request");
  ipc_reply_unhandled(cmd, "dsp::DSP");
}
void gsp_gpu_service(GuestThread*, uint32_t* cmd, KernelObject*) {
  stub_record("gsp_gpu_service");
  ipc_reply_unhandled(cmd, "gsp::Gpu");
}
