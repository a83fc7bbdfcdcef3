// The inputs of the svc and IPC targets, read by the targets and written by
// the seed recorder.
//
// Both begin with guest memory: a count byte (at most kMaxBlocks used), then
// per block an area byte, a u16 offset into the area, a u16 length and the
// bytes. Then, until the input ends:
//  - svc target, per call: the svc number (u8), a spare byte, the register
//    modes (u16, two bits per register r0..r7) and r0..r7 (u32 each);
//  - IPC target, per request: the session (u8: a row of the service table,
//    or from 0x80 a handle the input made), the word count (u8, at most 64),
//    the pointer mask and the handle mask (u32 each, bit n for word n), and
//    the command words (u32 each).
// A register in mode 1, or a word in the handle mask, picks a handle: the
// calling thread (0xFFFF8000), its own handle, then those the input made.
// Mode 2, or the pointer mask, makes an address in the data area; mode 3
// keeps the low byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace qmfuzz {

// Guest addresses the inputs fill and point at. The data area is the top of
// the guest space: a buffer that runs past it must be refused, and one that
// a handler fills cannot make it commit gigabytes of guest memory.
constexpr uint32_t kDataAddress = 0xFFFF0000;
constexpr uint32_t kDataSize = 0x10000;
constexpr uint32_t kLinearAddress = 0x14000000;
constexpr uint32_t kDspMemoryAddress = 0x1FF40000;
constexpr uint32_t kDspMemorySize = 0x40000;
constexpr int kMaxBlocks = 8;

enum Area : uint8_t { kAreaData = 0, kAreaTls = 1, kAreaDsp = 2, kAreaLinear = 3, kAreaCount = 4 };
enum RegMode : uint8_t { kModeRaw = 0, kModeHandle = 1, kModePointer = 2, kModeByte = 3 };

struct MemoryBlock {
  uint8_t area = 0;
  uint16_t offset = 0;
  std::vector<uint8_t> bytes;
};

struct SvcCall {
  uint8_t number = 0;
  uint16_t modes = 0;
  uint32_t r[8] = {};
};

struct IpcRequest {
  uint8_t session = 0;
  uint32_t pointer_mask = 0;
  uint32_t handle_mask = 0;
  std::vector<uint32_t> words;
};

constexpr uint8_t kSessionMadeHandle = 0x80;

std::vector<MemoryBlock> read_blocks(ByteReader& in);
bool read_call(ByteReader& in, SvcCall* call);
bool read_request(ByteReader& in, IpcRequest* request);

void put_blocks(std::vector<uint8_t>& out, const std::vector<MemoryBlock>& blocks);
void put_call(std::vector<uint8_t>& out, const SvcCall& call);
void put_request(std::vector<uint8_t>& out, const IpcRequest& request);

}  // namespace qmfuzz
