// Sequences of the game's steps that reach what the GPU draws into guest
// memory, made from seeds: the steps, their text (one line each, as failures
// print them and the children read them) and the generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkscenes/pica_scene.h"

namespace qmtest::sequences {

// Every object of a sequence lies in the arena, whose bytes are all judged,
// or is a large target outside it, judged in windows at its two ends.
constexpr uint32_t ARENA = 0x14400000, ARENA_BYTES = 0x30000, ARENA_END = ARENA + ARENA_BYTES;
// The last bytes of VRAM, judged too: a target, copy outputs and a screen
// buffer there let transfers, copies, fills and DMA run past the end of the
// region, which cuts them.
constexpr uint32_t VRAM_END = 0x1F600000, VRAM_WINDOW_BYTES = 0xC000;
constexpr uint32_t VRAM_WINDOW = VRAM_END - VRAM_WINDOW_BYTES;
constexpr uint32_t LARGE = 0x15000000, LARGE_SIDE = 1024, LARGE_BYTES = LARGE_SIDE * LARGE_SIDE * 4;
constexpr uint32_t LARGE_COUNT = 3, LARGE_WINDOW = 0x8000;
// Work elsewhere that nobody reads: targets, copy outputs, and the lists that
// keep the GX thread busy.
constexpr uint32_t CHURN_TARGETS = 0x14800000;  // 64 of 32 x 32
constexpr uint32_t CHURN_COPIES = 0x14840000;   // 9 of 0x1000
// Large targets past what may be held of pictures the game wrote under.
constexpr uint32_t HELD = 0x16000000, HELD_COUNT = 17;
// Over the same bytes, in sequences without large targets: two colour
// buffers, then depth buffers each past Vulkan's download ring (5 bytes a
// pixel there), more than a batch set has buffers of its own.
constexpr uint32_t DEPTHS = 0x16000000, DEPTHS_STRIDE = 0x800000, DEPTHS_COUNT = 9;
constexpr uint32_t DEPTHS_W = 2040, DEPTHS_H = 1024;
constexpr uint32_t depths_buffer(uint32_t i) { return DEPTHS + (2 + i) * DEPTHS_STRIDE; }
constexpr uint32_t PAGE = 0x1000;

enum class Op : uint8_t {
  Draw,      // flat boxes into the target at `to` (w x h, format fmt)
  Depth,     // ... depth-tested against the D24S8 buffer at `from`, written; first, in the
             // same list, a band into each of the first `value` held targets (so many
             // downloads that the batch's room runs out)
  Two,       // flat boxes into the targets at `to` and `from` (w x h and tw x th, format fmt and
             // tfmt), one command list
  Sample,    // boxes of the RGBA8 texture at `from` (tw x th) into the RGBA8 target at `to`
  Large,     // boxes into the large targets, one command list
  Write,     // the game's CPU writes [to, +size)
  Flush,     // FlushDataCache
  GxFlush,   // the GX queue's cache flush
  Host,      // the host writes for the game (pica_game_write)
  Service,   // cfg fills a buffer of the game's
  Free,      // the kernel frees [to, +size)
  VBlank,    // with the GX thread idle
  Churn,     // work elsewhere: `value` says which
  Transfer,  // DisplayTransfer from `from` (tw x th) to `to` (w x h), `flags`
  Copy,      // TextureCopy of `size` bytes, input lines `iwidth`/`igap`, output `width`/`gap`
  Dma,       // GX DMA of `size` bytes
  Fill,      // MemoryFill of [to, +size) with `value`, `width` bits a unit
  Read,      // InvalidateDataCache, then the CPU reads
  Send,      // a service reads [from, +size) for the game (`value`: 0 fs Write, 1 soc sendto)
             // and the bytes come back into `to`
  Save,      // a quick save (every picture lands; the state keeps the judged bytes)
  Load,      // ... and its load
};
constexpr int OP_COUNT = int(Op::Load) + 1;
const char* op_name(Op op);

// The bytes a write puts there: pseudo-random from a seed, one value, or
// given; the software child turns the others into given bytes as it runs:
// the bytes there now, those under the picture (what guest memory held when
// it was made), and a screen picture's marks.
enum class Fill : uint8_t { Random, Value, Given, Same, Under, Mark };
// Held: large targets drawn and written under, more than may be held, then
// a resolution change. Depths: the depth buffers at DEPTHS drawn, read, and
// drawn again in one list.
enum class Churn : uint8_t { Batches, Targets, Copies, Resolution, Held, Depths };
constexpr uint32_t CHURN_COUNT = uint32_t(Churn::Depths) + 1;

struct Step {
  Op op = Op::VBlank;
  uint32_t to = 0, from = 0, size = 0;
  uint32_t w = 0, h = 0, fmt = 0;     // the target (or a transfer's output)
  uint32_t tw = 0, th = 0, tfmt = 0;  // the texture, second target or transfer's input
  uint32_t width = 0, gap = 0;        // a copy's output lines
  uint32_t iwidth = 0, igap = 0;      // ... and input lines
  uint32_t flags = 0;                 // a transfer's flags word
  uint32_t busy = 0;   // queued sequences: the GX thread is given long work elsewhere first
  uint32_t value = 0;  // Random: the seed; Value: the byte; Churn: the kind; Fill: the pattern
  Fill fill = Fill::Random;
  std::vector<PicaSceneBox> boxes;
  std::vector<uint8_t> bytes;  // Given
};

struct Sequence {
  uint64_t seed = 0;
  bool queued = false;  // GX commands go through the game's queue and the GX thread
  std::vector<Step> steps;
};

std::string step_line(const Step& s);
std::string sequence_text(const Sequence& q);
// The steps of step_line; false on a line it cannot read.
bool parse_step(const std::string& line, Step* s);
// Sequences of sequence_text; lines it cannot read are named in *errors.
std::vector<Sequence> parse_sequences(const std::string& text, std::string* errors);

Sequence generate(uint64_t seed);

// Bytes a pixel of a colour format takes (RGBA8, RGB8, RGB565, RGB5A1, RGBA4).
uint32_t format_bytes(uint32_t format);
// The bytes a write whose fill is Random, Value or Given puts there.
std::vector<uint8_t> written_bytes(const Step& s);
std::vector<uint8_t> random_fill(uint32_t seed, uint32_t size);

}  // namespace qmtest::sequences
