// Placeholder for the gsp::Gpu handler named by the service table: it
// answers with the common reply until the service is built; whoever builds
// it deletes this file.
#include "hle/ipc.h"
#include "stubs/recorder.h"

void gsp_gpu_service(GuestThread*, uint32_t* cmd, KernelObject*) {
  stub_record("gsp_gpu_service");
  ipc_reply_unhandled(cmd, "gsp::Gpu");
}
