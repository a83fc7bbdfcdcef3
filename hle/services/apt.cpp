// APT: the applet manager of a console with one user and no library applets
// but the Mii selector.
#include <cstdlib>
#include <cstring>

#include "hle/ipc.h"
#include "hle/services/services_internal.h"
#include "render/render.h"

namespace {

// Answers applet commands from one global state built around a single parameter slot. Start-up
// (0x0002), SendParameter (0x000C) and the applet launch (0x001E) fill the slot and signal the
// parameter event; 0x000D and 0x000E read it through receive_parameter, the first emptying it and
// the second leaving it in place. A new parameter replaces an unread one. Start-up has to come
// first, since it creates the event the others signal.
struct Apt {
  AptState saved;
  uint32_t capture_handle;  // kept for the process, not saved
};
Apt g_apt;

constexpr uint32_t kCaptureAddress = 0x1B400000;
constexpr uint32_t kCaptureMax = 0x200000;
constexpr uint32_t kMiiSelector = 0x402;

bool library_applet(uint32_t id) { return id >= 0x401 && id <= 0x409; }

bool apt_trace_on() {
  // The environment is read once, on the first call; later changes have no effect. Any value, even
  // an empty one, turns tracing on.
  static const bool on = getenv("ZUM_APT_TRACE") != nullptr;
  return on;
}

// One fixed Mii (the 3DS's 92-byte layout); the two names are written over it.
const uint8_t kMii[92] = {
    0x03, 0x00, 0x00, 0x30, 0x4F, 0x7D, 0x12, 0x33, 0x90, 0x1C, 0x5A, 0x02,  // version, flags, system id
    0x9A, 0x3C, 0x57, 0x21,                                                  // Mii id
    0x00, 0x1F, 0x32, 0x4C, 0x6E, 0x01, 0x00, 0x00,                          // creator MAC, padding
    0x00, 0x0C,                                                              // sex, birthday, colour
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // name
    0x40, 0x40,                                                              // height, build
    0x00, 0x00, 0x21, 0x01,                                                  // face, hair
    0x0C, 0x64, 0x90, 0x08, 0x66, 0x49, 0x8C, 0x06,                          // eyes, eyebrows
    0x01, 0x14, 0x17, 0x6D, 0x0D, 0x00, 0x00, 0x29, 0x00, 0x52, 0x48, 0x50,  // nose .. mole
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // author
};

// Widens each byte to a little-endian 16-bit unit, so it suits ASCII only. It writes no terminator
// and checks no bound: the caller supplies a zeroed field with enough room, as the 20-byte name
// fields give ten units.
void put_utf16(uint8_t* out, const char* text) {
  for (size_t i = 0; text[i]; ++i) {
    out[2 * i] = uint8_t(text[i]);
    out[2 * i + 1] = 0;
  }
}

// The handle is looked up on each call, so before start-up has made the event this does nothing.
void signal_parameter_event() {
  if (KernelObject* e = kernel_handle_lookup(g_apt.saved.parameter_event_handle)) kernel_signal_event(e);
}

void send_parameter(uint32_t* cmd) {
  AptState& s = g_apt.saved;
  uint32_t dest = cmd[2], signal = cmd[3], size = cmd[4], address = cmd[8];
  // The slot stays as it was, though the caller still replies success.
  if (!library_applet(dest) || signal != 2) {
    fprintf(stderr, "apt: SendParameter to %#x signal %u (%u bytes) not answered\n", dest, signal, size);
    return;
  }
  // Used when the parameter is too short or its address is unreadable; otherwise its first word
  // gives the size.
  uint32_t capture = 0x8000;
  if (size >= 4 && address != 0 && guest_range_ok(address, 4)) {
    memcpy(&capture, pica_game_read(address, 4), 4);
    // Returns before any state changes, so issuing the request again starts from the same point.
    if (kernel_read_cut_short()) return;
    if (capture > kCaptureMax) capture = kCaptureMax;
  }
  // The block is made once and its handle reused by later requests. The size is rounded up to
  // whole 4 KiB pages: 0x46500 becomes 0x47000.
  if (!g_apt.capture_handle) {
    native_note_code_written(kCaptureAddress, kCaptureMax);
    kernel_create_shared_memory(kCaptureAddress, (capture + 0xFFF) & ~0xFFFu, &g_apt.capture_handle);
  }
  s.pending = 1;
  s.signal_type = 3;
  s.sender = dest;
  s.parameter_size = 0;
  s.parameter_handle = g_apt.capture_handle;
  // Signalled last, when the slot is complete.
  signal_parameter_event();
}

void receive_parameter(GuestThread* thread, uint32_t* cmd, uint32_t id) {
  AptState& s = g_apt.saved;
  uint32_t desc, buffer;
  // The guest's receive buffer is described by two words, a descriptor and an address, in the
  // thread's TLS. Without a readable TLS they are taken from just past the command words.
  if (thread && guest_range_ok(thread->cpu.tpidruro, uint64_t(IPC_STATIC_BUFFER_OFFSET) + 8)) {
    const uint8_t* p = guest_ptr(thread->cpu.tpidruro + IPC_STATIC_BUFFER_OFFSET);
    memcpy(&desc, p, 4);
    memcpy(&buffer, p + 4, 4);
  } else {
    desc = cmd[IPC_COMMAND_WORDS];
    buffer = cmd[IPC_COMMAND_WORDS + 1];
  }
  // Saved now because the reply puts the sender in this word.
  uint32_t accept = cmd[2];
  ipc_reply(cmd, (id << 16) | 0x104, 0);
  if (s.pending) {
    uint32_t length = s.parameter_size;
    if (length > sizeof s.parameter) length = sizeof s.parameter;
    if (length > accept) length = accept;
    // The length ends as the smallest of the stored size, the parameter array, what the caller
    // accepts and the descriptor's capacity. A descriptor of 0x00100002 allows 0x40 bytes, and a
    // 0x40-byte reply encodes back to the same value in word 7.
    if (length > (desc >> 14)) length = desc >> 14;
    if (length && buffer && guest_range_ok(buffer, length))
      pica_game_write(buffer, s.parameter, length);
    cmd[2] = s.sender;
    cmd[3] = s.signal_type;
    cmd[4] = length;
    cmd[5] = 0x10;
    cmd[6] = s.parameter_handle;
    cmd[7] = (length << 14) | 2;
  } else {
    cmd[2] = cmd[3] = cmd[4] = 0;
    cmd[5] = 0x10;
    cmd[6] = 0;
    cmd[7] = 2;
  }
  cmd[8] = buffer;
  // The other command, 0x000E, skips this, so a later read gets the same parameter again.
  if (id == 0x000D) {
    s.pending = 0;
    s.sender = 0;
    s.parameter_size = 0;
    s.parameter_handle = 0;
  }
}

// The applet finishes the moment it starts: its result is posted at once. An unsupported applet
// also posts one, with size 0, so a program waiting on the event still wakes.
void start_library_applet(uint32_t applet) {
  AptState& s = g_apt.saved;
  uint32_t size = 0;
  if (applet == kMiiSelector) {
    memset(s.parameter, 0, sizeof s.parameter);
    apt_build_mii_record(s.parameter);
    size = APT_MII_RECORD_SIZE;
  } else {
    fprintf(stderr, "apt: library applet %#x is not available: it closes at once with no data\n", applet);
  }
  s.pending = 1;
  s.signal_type = 0xA;
  s.sender = applet;
  s.parameter_size = size;
  s.parameter_handle = 0;
  signal_parameter_event();
  fprintf(stderr, "apt: library applet %#x started and closed (%u bytes back)\n", applet, size);
}

}  // namespace

AptState* apt_state() { return &g_apt.saved; }

// Polynomial 0x1021, initial value 0, high bit first, no final XOR. The single byte 0x01 gives
// 0x1021, and empty input gives 0.
uint16_t apt_crc16_xmodem(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint16_t(data[i]) << 8;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

void apt_build_mii_record(uint8_t out[APT_MII_RECORD_SIZE]) {
  memset(out, 0, APT_MII_RECORD_SIZE);
  memset(out + 0x08, 0xFF, 4);
  uint8_t* mii = out + 0x0C;
  memcpy(mii, kMii, sizeof kMii);
  put_utf16(mii + 0x1A, "Player");
  put_utf16(mii + 0x48, "Quillmere");
  // Computed after the names are written, since it covers them: 94 bytes, the 92-byte Mii and two
  // zero bytes. It is stored high byte first.
  uint16_t crc = apt_crc16_xmodem(out + 0x0C, 0x6A - 0x0C);
  out[0x6A] = uint8_t(crc >> 8);
  out[0x6B] = uint8_t(crc);
}

void apt_handle_request(GuestThread* thread, uint32_t* cmd, KernelObject*) {
  if (apt_trace_on()) {
    fprintf(stderr, "apt: [k%d] %08x %08x %08x %08x %08x\n", thread ? thread->slot : -1, cmd[0], cmd[1],
            cmd[2], cmd[3], cmd[4]);
  }
  AptState& s = g_apt.saved;
  uint32_t id = cmd[0] >> 16;
  switch (id) {
    case 0x0001:  // lock
      // Created on first use; later calls return the same handle.
      if (!s.lock_handle) s.lock_handle = kernel_handle_alloc(kernel_object_new(KOBJ_MUTEX));
      ipc_reply(cmd, 0x000100C2, 0);
      cmd[2] = 0;
      cmd[3] = 0;
      cmd[4] = 0x04000000;
      cmd[5] = s.lock_handle;
      return;
    case 0x0002: {  // start-up: a new pair of events on every call
      kernel_create_event(KRESET_ONESHOT, &s.notification_handle);
      KernelObject* parameter = kernel_create_event(KRESET_ONESHOT, &s.parameter_event_handle);
      // Signalled already, with a parameter pending, so the program's first wait returns at once.
      kernel_signal_event(parameter);
      s.pending = 1;
      s.signal_type = 1;
      ipc_reply(cmd, 0x00020043, 0);
      cmd[2] = 0x04000000;
      cmd[3] = s.notification_handle;
      cmd[4] = s.parameter_event_handle;
      return;
    }
    case 0x0003: ipc_reply(cmd, 0x00030040, 0); return;
    case 0x0006: {
      uint32_t applet = cmd[1];
      ipc_reply(cmd, 0x000601C0, 0);
      if (library_applet(applet)) {
        // For applet 0x402 the first word is 0x8200.
        const uint32_t words[6] = {0x8000 | ((applet & 0xFF) << 8), 0x00040030, 0, 1, 1, 0};
        memcpy(cmd + 2, words, sizeof words);
      } else {
        memset(cmd + 2, 0, 6 * 4);
      }
      return;
    }
    case 0x0009: {
      uint32_t applet = cmd[1];
      ipc_reply(cmd, 0x00090080, 0);
      cmd[2] = (applet == 0x300 || library_applet(applet)) ? 1 : 0;
      return;
    }
    case 0x000B:
    case 0x004B:
      ipc_reply(cmd, (id << 16) | 0x80, 0);
      cmd[2] = 0;
      return;
    case 0x000C:
      send_parameter(cmd);
      ipc_reply(cmd, 0x000C0040, 0);
      return;
    case 0x000D:
    case 0x000E: receive_parameter(thread, cmd, id); return;
    case 0x0016:
    case 0x0018:
    case 0x003E:
    case 0x003F:
    case 0x0043: ipc_reply(cmd, (id << 16) | 0x40, 0); return;
    case 0x001E:
      // Must run before the reply, which overwrites the applet id in word 1.
      start_library_applet(cmd[1]);
      ipc_reply(cmd, 0x001E0040, 0);
      return;
    // The session is ignored, so unknown commands from all three APT ports are reported under this
    // name.
    default: ipc_reply_unhandled(cmd, "APT:U"); return;
  }
}

// Also forgets the capture handle, so the next SendParameter creates the block anew.
void apt_reset_for_tests() { g_apt = Apt{}; }
