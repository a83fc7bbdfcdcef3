// GX commands and the PICA command lists they run, from guest memory the
// input fills, through the GPU front end on the software renderer: memory
// copies and fills, display transfers, texture copies, lists with their
// register writes, shaders and draws. The guest space is fenced, so any host
// access that leaves it faults; every command raises only its own interrupts.
//
// Work that grows with the sizes the game gives (a copy, fill, transfer or
// list over much of the guest space, a draw of many vertices) is held small
// here: each run stays short, and the parsing and bounds are the same.
//
// The input's layout is in gx_input.h.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/gx_input.h"

namespace {

constexpr uint32_t kCopyMax = 64 << 10;
constexpr uint32_t kListMax = 64 << 10;
constexpr uint32_t kTransferSideMax = 256;
constexpr uint32_t kDrawVerticesMax = 64;

void capped_draw(int indexed) {
  const uint32_t count =
      g_pica_immediate.drawing ? g_pica_immediate.count : PicaRegisterFile[0x228];
  if (count <= kDrawVerticesMax) pica_draw(indexed);
}

uint32_t side(uint32_t v) { return std::min(v, kTransferSideMax); }

void cap(GxCommand& c) {
  uint32_t* p = c.p;
  switch (c.id) {
    case 0:
    case 4:
      p[2] = std::min(p[2], kCopyMax);
      break;
    case 1:
      p[1] = std::min(p[1], kListMax);
      break;
    case 2:
      for (int b : {0, 3}) {
        if (p[b + 2] > p[b] && p[b + 2] - p[b] > kCopyMax) p[b + 2] = p[b] + kCopyMax;
      }
      break;
    case 3:
      p[2] = side(p[2] & 0xFFFF) | side(p[2] >> 16) << 16;
      p[3] = side(p[3] & 0xFFFF) | side(p[3] >> 16) << 16;
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No presenter lends a device: the software renderer.
  setenv("ZUM_RENDERER", "sw", 1);
  qmfuzz::reserve_fenced_guest_memory();
  qmfuzz::keep_guest_pages(0x14000000, 0x40000);
  qmfuzz::keep_guest_pages(0x1F000000, 0x40000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qmfuzz::GxInput in = qmfuzz::read_gx_input(data, size);
  qmfuzz::StderrCapture quiet;
  pica_reset_for_tests();
  gsp_reset_for_tests();
  pica_set_draw_for_tests(capped_draw);
  for (const qmfuzz::GxBlock& b : in.blocks) {
    const size_t n = size_t(std::min<uint64_t>(b.bytes.size(), NATIVE_GUEST_SPACE - b.address));
    if (n) memcpy(guest_ptr(b.address), b.bytes.data(), n);
  }
  for (GxCommand c : in.commands) {
    cap(c);
    int irq[2] = {-2, -2};
    gx_run_command(&c, nullptr, irq);
    for (int i : irq) {
      QM_FUZZ_CHECK(i >= -1 && i <= GSP_IRQ_DMA, "fuzz: command %02x raised interrupt %d", c.id, i);
    }
    const int expected = c.id == 0                ? GSP_IRQ_DMA
                         : c.id == 1              ? GSP_IRQ_P3D
                         : c.id == 3 || c.id == 4 ? GSP_IRQ_PPF
                                                  : -1;
    if (expected >= 0) {
      QM_FUZZ_CHECK(irq[0] == expected && irq[1] == -1, "fuzz: command %02x raised %d and %d", c.id,
                    irq[0], irq[1]);
    }
  }
  pica_reset_for_tests();
  gsp_reset_for_tests();
  qmfuzz::clear_guest_memory();
  return 0;
}
