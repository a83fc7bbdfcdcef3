// A plain model of the GX commands that move bytes (DMA, MemoryFill,
// DisplayTransfer, TextureCopy), for tests to judge the engine and the
// renderers by: what a command leaves in guest memory, and the bytes it
// reads and writes, each from the first to the last. It goes byte by byte
// and pixel by pixel from what the command's words mean, and shares no code
// with the engine. Its cost grows with the sizes a command names: meant for
// test-sized pictures, not for hostile sizes of gigabytes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "gpu/gpu.h"

// Guest [start, end): a part of memory the console has. A command's side is
// cut where the region holding its address ends.
struct GxModelRegion {
  uint32_t start = 0, end = 0;
};

// Guest memory as the model reads it.
struct GxModelMemory {
  // The byte at a guest address; asked only inside a region.
  std::function<uint8_t(uint32_t address)> byte;
  // The first region, in address order, that [start, end) reaches; false
  // when it reaches none.
  std::function<bool(uint32_t start, uint64_t end, GxModelRegion* region)> region;
};

// Live guest memory with the runtime's regions (the table's and what the
// kernel committed).
GxModelMemory gx_model_guest_memory();
// A host buffer standing for guest [base, base + bytes->size()) (other
// addresses read 0), with the given regions in address order, or the
// console's table when none are given. The buffer must outlive the view.
GxModelMemory gx_model_buffer_memory(uint32_t base, const std::vector<uint8_t>* bytes,
                                     std::vector<GxModelRegion> regions = {});

// Guest bytes [start, end); empty when start == end (start then is the side's address).
struct GxModelSpan {
  uint32_t start = 0, end = 0;
  bool empty() const { return start == end; }
};

struct GxModelByte {
  uint32_t address;
  uint8_t value;
};

struct GxModelResult {
  // Every byte the command writes, in address order, once each, with the
  // value it holds afterwards (also where it was already that value).
  std::vector<GxModelByte> written;
  // From the first to the last byte read whose value a written byte takes
  // (DMA, DisplayTransfer, TextureCopy).
  GxModelSpan read;
  // From the first to the last byte written (a TextureCopy's gaps between
  // its lines inside it); write[1] is a MemoryFill's second buffer.
  GxModelSpan write[2];
  // A converted DisplayTransfer whose output overlaps what it reads: its
  // bytes then follow the order the pixels are walked in, which the model
  // does not fix. `written` holds what the transfer gives from the bytes
  // as they were before it.
  bool order_dependent = false;
};

struct GxModelOptions {
  // Whether anybody shows the bottom screen: when not, a DisplayTransfer
  // into a 240 x 320 output does nothing in guest memory.
  bool bottom_screen_needed = true;
  // A 32-bit value of the first fill buffer as the game layer changes it
  // (null: unchanged).
  std::function<uint32_t(uint32_t value)> fill_value;
};

// What one GX command (ids 0 to 5, others do nothing) does to `memory`.
// Command lists and cache flushes write no bytes.
GxModelResult gx_model_run(const GxCommand& command, const GxModelMemory& memory,
                           const GxModelOptions& options = {});
