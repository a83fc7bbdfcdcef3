// The svc and IPC targets' guest thread: the fuzzer's own thread registered
// with the kernel (slot, TLS, handle, run token), issuing svcs through the
// run loop's own entry. Threads an input creates run the scripted test
// module's code, which ends them at once. Between inputs everything an input
// made goes: its handles (closed through CloseHandle), the memory map, guest
// memory, sockets, archives and the services' state.
#pragma once

#include <cstdint>
#include <vector>

#include "hle/hle.h"
#include "tests/fuzz/guest_input.h"

namespace qmfuzz {

void harness_init();
GuestThread* harness_thread();
// Starts an input: the guest memory it fills.
void harness_begin(const std::vector<MemoryBlock>& blocks);
// svc num with the thread's registers as they are. A call still waiting
// after a while is stopped, as a save or quit stops the game's threads:
// every wait must end then.
void harness_svc(uint32_t num);
// A handle for a pick: the calling thread, its own handle, then the handles
// the input made in the order they appeared.
uint32_t harness_handle(uint32_t pick);
size_t harness_made_handles();
uint32_t harness_pointer(uint32_t value);
// Ends the input and takes away what it made.
void harness_end();

}  // namespace qmfuzz
