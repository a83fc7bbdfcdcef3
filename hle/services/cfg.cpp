// cfg: a fixed console configuration; region and language come from settings.
#include <cstring>

#include "hle/ipc.h"
#include "hle/services/services_internal.h"
#include "render/render.h"
#include "settings/settings.h"

namespace {

// Answers the game's configuration requests from constants and the settings, so no stored
// configuration is read. A request's command id picks the reply; for a block read, the block is
// filled directly in the game's memory, then looked up again to learn whether it is known. The
// shared state is the list of unknown blocks, which only limits repeated messages.
struct Cfg {
  uint32_t unknown[64];  // blocks already reported as unknown
  int unknown_count;
};
Cfg g_cfg;

// The console's 3D calibration: eight floats.
const uint32_t kStereoCalibration[8] = {0x42780000, 0x43908000, 0x4299999A, 0x423851EC,
                                        0x41200000, 0x40A00000, 0x425E51EC, 0x41AC8F5C};

// Region 2 or any region but 1 decides alone; region 1 is split by language, so region 1 with
// language 3 gives 78.
uint8_t country_code() {
  int region = native_game_region.load();
  if (region == 2) return 1;  // Japan
  if (region == 1) {
    switch (qm_settings_language()) {
      case 2: return 77;
      case 3: return 78;
      case 4: return 83;
      case 5: return 105;
      case 6:
      case 7: return 110;
      case 8: return 94;
      default: return 110;
    }
  }
  return 49;  // USA
}

void note_unknown(uint32_t block, uint32_t size) {
  for (int i = 0; i < g_cfg.unknown_count; ++i) {
    if (g_cfg.unknown[i] == block) return;
  }
  // Once 64 blocks are stored, a new one is still printed, but on every request because it can't
  // be remembered.
  if (g_cfg.unknown_count < 64) g_cfg.unknown[g_cfg.unknown_count++] = block;
  fprintf(stderr, "svc: cfg block %08x (size %u) not known, returning zeros\n", block, size);
}

}  // namespace

// Zeroing first means a block without its own data, or one with a size too small for it, still
// reads as zeros. Each write depends on size, so a call with size 0 touches nothing and only
// returns whether the block is known; a new case must keep to that.
bool cfg_fill_block(uint32_t block, uint8_t* out, uint32_t size) {
  memset(out, 0, size);
  switch (block) {
    case 0x00050005:
      memcpy(out, kStereoCalibration, size < 32 ? size : 32);
      return true;
    case 0x00070001:
      if (size >= 1) out[0] = 1;
      return true;
    case 0x000A0000:  // user name
      if (size >= 2) {
        static const char kName[] = "ZUM";
        // Counts the whole 16-bit units that fit: size 28 gives 14, size 5 gives 2. Only low bytes
        // are written; the high bytes and any terminator come from the zeroing.
        uint32_t units = (size - 2) / 2 + 1;
        for (uint32_t i = 0; i < units && kName[i]; ++i) out[2 * i] = uint8_t(kName[i]);
      }
      return true;
    case 0x000A0001:
      if (size >= 2) out[0] = out[1] = 1;
      return true;
    case 0x000A0002:
      if (size >= 1) out[0] = uint8_t(qm_settings_language());
      return true;
    case 0x000B0000:
      if (size >= 4) out[3] = country_code();
      return true;
    case 0x000F0004:
    case 0x00130000: return true;
    default: return false;
  }
}

void cfg_handle_request(GuestThread*, uint32_t* cmd, KernelObject*) {
  uint32_t header = cmd[0];
  if (header > 0x0006FFFF) {
    ipc_reply_unhandled(cmd, "cfg:u");
    return;
  }
  switch (header >> 16) {
    case 0x0001: {  // GetConfigInfoBlk2
      // Read before the reply, which reuses these words: cmd[2] holds the block now and the buffer
      // descriptor later.
      uint32_t size = cmd[1], block = cmd[2], address = cmd[4];
      // A buffer past the end of guest memory gets nothing. The block is
      // filled in place: a wild size costs no host copy of it.
      if (guest_range_ok(address, size)) {
        pica_game_write_in_place(address, size,
                                 [&](uint8_t* at) { cfg_fill_block(block, at, size); });
        uint8_t none;  // a fill of no bytes tells whether the block is known
        if (!cfg_fill_block(block, &none, 0)) note_unknown(block, size);
      }
      kernel_trace("cfg: GetConfigInfoBlk2 %08x size %u", block, size);
      // An unknown block or a buffer out of range gets this same reply with result 0.
      ipc_reply(cmd, 0x00010042, 0);
      // The size sits above the four low bits: size 0x20 gives 0x20C.
      cmd[2] = (size << 4) | 0xC;
      cmd[3] = address;
      return;
    }
    case 0x0002:
      ipc_reply(cmd, 0x00020080, 0);
      cmd[2] = uint32_t(qm_settings_region());
      return;
    case 0x0003:
      ipc_reply(cmd, 0x000300C0, 0);
      cmd[2] = 0x12345678;
      cmd[3] = 0x0000DEF0;
      return;
    case 0x0004:
      ipc_reply(cmd, 0x00040080, 0);
      cmd[2] = qm_settings_region() == 1 ? 1 : 0;
      return;
    case 0x0005:
      ipc_reply(cmd, 0x00050080, 0);
      cmd[2] = 0;
      return;
    case 0x0006:
      ipc_reply(cmd, 0x00060080, 0);
      cmd[2] = 1;
      return;
    default: ipc_reply_unhandled(cmd, "cfg:u"); return;
  }
}

// Empties the list, so a block reported earlier is printed again.
void cfg_reset_for_tests() { g_cfg = Cfg{}; }
