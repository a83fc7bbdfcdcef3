/*
 * Converts between raw input bytes and memory blocks, svc calls and IPC requests. The readers and
 * writers mirror each other field by field, so a change of order or width on one side has to be
 * made on the other. Blocks come first; read_call or read_request then repeats until it returns
 * false, which happens only when no bytes are left.
 */
#include "tests/fuzz/guest_input.h"

namespace qmfuzz {
namespace {

template <class T>
void put(std::vector<uint8_t>& out, T v) {
  // Copies the value's bytes in host order; callers name T explicitly because it fixes the width
  // written.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

std::vector<MemoryBlock> read_blocks(ByteReader& in) {
  std::vector<MemoryBlock> blocks;
  const int n = in.take<uint8_t>();
  for (int i = 0; i < n; ++i) {
    MemoryBlock b;
    b.area = in.take<uint8_t>();
    b.offset = in.take<uint16_t>();
    size_t got;
    const uint8_t* p = in.bytes(in.take<uint16_t>(), &got);
    b.bytes.assign(p, p + got);
    // Blocks past the limit are still parsed, then dropped, so that what follows is read from the
    // right place: with a count of 10, the last two are skipped.
    if (i < kMaxBlocks) blocks.push_back(std::move(b));
  }
  return blocks;
}

bool read_call(ByteReader& in, SvcCall* call) {
  if (in.left() == 0) return false;
  call->number = in.take<uint8_t>();
  in.take<uint8_t>();
  call->modes = in.take<uint16_t>();
  for (uint32_t& r : call->r) r = in.take<uint32_t>();
  return true;
}

bool read_request(ByteReader& in, IpcRequest* request) {
  if (in.left() == 0) return false;
  request->session = in.take<uint8_t>();
  // The remainder keeps the count within 0 to 64: a byte of 64 stays 64, while 70 gives 6 - 1 = 5
  // words.
  const int n = in.take<uint8_t>() % 65;
  request->pointer_mask = in.take<uint32_t>();
  request->handle_mask = in.take<uint32_t>();
  request->words.assign(size_t(n), 0);
  for (uint32_t& w : request->words) w = in.take<uint32_t>();
  return true;
}

void put_blocks(std::vector<uint8_t>& out, const std::vector<MemoryBlock>& blocks) {
  put<uint8_t>(out, uint8_t(blocks.size()));
  for (const MemoryBlock& b : blocks) {
    put<uint8_t>(out, b.area);
    put<uint16_t>(out, b.offset);
    put<uint16_t>(out, uint16_t(b.bytes.size()));
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  }
}

void put_call(std::vector<uint8_t>& out, const SvcCall& call) {
  put<uint8_t>(out, call.number);
  put<uint8_t>(out, 0);
  put<uint16_t>(out, call.modes);
  for (uint32_t r : call.r) put<uint32_t>(out, r);
}

void put_request(std::vector<uint8_t>& out, const IpcRequest& request) {
  put<uint8_t>(out, request.session);
  put<uint8_t>(out, uint8_t(request.words.size()));
  put<uint32_t>(out, request.pointer_mask);
  put<uint32_t>(out, request.handle_mask);
  for (uint32_t w : request.words) put<uint32_t>(out, w);
}

}  // namespace qmfuzz
