// APT, cfg, hid, ir, nfc and err:f: declarations shared by these services,
// the SERV section and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct StateWriter;
struct StateReader;

// APT's saved state; the parameter buffer holds at most 132 bytes in use.
struct AptState {
  uint32_t lock_handle;
  uint32_t notification_handle;
  uint32_t parameter_event_handle;
  uint32_t pending;
  uint32_t signal_type;
  uint32_t sender;
  uint32_t parameter_size;
  uint32_t parameter_handle;
  uint8_t parameter[256];
};
static_assert(sizeof(AptState) == 288);

struct HidState {
  uint32_t shared_memory_handle;
  uint32_t event_handles[5];
};
struct IrState {
  uint32_t event_handles[3];
};
struct NfcState {
  uint32_t event_handles[2];
};

AptState* apt_state();
HidState* hid_state();
IrState* ir_state();
NfcState* nfc_state();

// The SERV section's body: APT (288 bytes), hid (24), ir (12), nfc (8).
// Loading checks the whole block first and then links the hid block to input again.
void services_save_state(StateWriter* w);
void services_load_state(StateReader* r);

// The Mii selector's answer (132 bytes) with its CRC.
constexpr size_t APT_MII_RECORD_SIZE = 132;
void apt_build_mii_record(uint8_t out[APT_MII_RECORD_SIZE]);
// CRC-16 with polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t apt_crc16_xmodem(const uint8_t* data, size_t size);

// Fills a configuration block (after zeroing it); false for an unknown block.
bool cfg_fill_block(uint32_t block_id, uint8_t* out, uint32_t size);

// Links the hid block and its first event to input (after a load too).
void hid_link_input();

// Back to the start state; tests only.
void apt_reset_for_tests();
void cfg_reset_for_tests();
void peripherals_reset_for_tests();
void services_reset_for_tests();
