// A plain model of the GX commands that move bytes (DMA, MemoryFill,
// DisplayTransfer, TextureCopy), for tests to judge the engine and the
// renderers by: what a command leaves in guest memory, and the bytes it
// reads and writes, each from the first to the last. It goes byte by byte
// and pixel by pixel from what the command's words mean, and shares no code
// with the engine. Its cost grows with the sizes a command names: meant for
// test-sized pictures, not for hostile sizes of gigabytes.
//
// It holds two kinds of facts, and says at each which it is:
// - The console's, how its commands behave: a DMA copies bytes; a fill
//   repeats a 16-, 24- or 32-bit value (its control's units) from its start
//   towards its end, in two buffers; a DisplayTransfer's flags (flip, linear
//   input, raw copy, the output's layout, the five pixel formats, the 2x1
//   and 2x2 down-scales), each format's bytes and bit fields, 8x8 tiles with
//   the bits of x and y interleaved inside and tile rows one after another,
//   and a scaled transfer's output size named before the scale; a
//   TextureCopy's size in bytes and its lines' widths and gaps in 16-byte
//   units, the gaps stepped over on each side.
// - This engine's own choices, where it has to pick: the guest memory
//   regions (shared with the engine through `guest_memory_reached`) and
//   where a region's end cuts a side; whole fill units only; how a channel
//   widens to 8 bits and how a down-scale's mean rounds (both down); what a
//   pixel gets with some of its samples outside the input (the mean of those
//   inside) or none (it keeps its bytes); the area a transfer between two
//   sizes writes and the bytes a raw one moves; a line width of 0 making a
//   TextureCopy one plain run; the game layer's own ways (the bottom
//   screen's transfer skipped when nobody shows it, the first fill buffer's
//   value adjusted); and the order of a command whose sides overlap. A
//   converted DisplayTransfer then walks its output's rows from the top,
//   each from the left, and writes a pixel once its samples are read as
//   memory holds them at that moment (one an earlier pixel wrote is read as
//   written); a DMA, a raw transfer and each run of a TextureCopy between
//   line ends move the bytes as they were before it.
// Where the engine's choices change, the model follows them.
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
