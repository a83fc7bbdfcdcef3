// The GX commands byte by byte and pixel by pixel, from the meaning of
// their words. Deliberately slow and plain: no spans are worked out ahead,
// every byte is looked at on its own. "The console's" marks how the
// console's commands behave; "this engine's choice", what the engine picked
// and the model restates.
#include "tests/gpu/gx_model.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "runtime/runtime.h"

namespace {

// Bytes from address to the end of its region; 0 outside every region.
// This engine's choice: a side stops at the end of the region that holds
// its address (the regions are the engine's own table).
uint64_t room_at(const GxModelMemory& m, uint32_t address) {
  GxModelRegion r;
  if (!m.region(address, uint64_t(address) + 1, &r)) return 0;
  return uint64_t(r.end) - address;
}

// The bytes a command has written so far over memory as it was before it:
// now() reads a byte as the command has left it at that moment.
class Scratch {
 public:
  explicit Scratch(const GxModelMemory& m) : memory_(m) {}
  uint8_t now(uint32_t address) const {
    const auto it = bytes_.find(address);
    return it != bytes_.end() ? it->second : memory_.byte(address);
  }
  void put(uint32_t address, uint8_t value) { bytes_[address] = value; }
  std::vector<GxModelByte> written() const {
    std::vector<GxModelByte> out;
    out.reserve(bytes_.size());
    for (const auto& [address, value] : bytes_) out.push_back({address, value});
    std::sort(out.begin(), out.end(),
              [](const GxModelByte& a, const GxModelByte& b) { return a.address < b.address; });
    return out;
  }

 private:
  const GxModelMemory& memory_;
  std::unordered_map<uint32_t, uint8_t> bytes_;
};

// The lowest and the highest byte seen, as a span (empty at `at` when none).
struct Hull {
  uint64_t lo = UINT64_MAX, hi = 0;
  void take(uint64_t address) {
    lo = std::min(lo, address);
    hi = std::max(hi, address);
  }
  GxModelSpan span(uint32_t at) const {
    if (lo == UINT64_MAX) return {at, at};
    return {uint32_t(lo), uint32_t(hi + 1)};
  }
};

// ---------------------------------------------------------------------------
// DMA
// ---------------------------------------------------------------------------
void memory_copy(const uint32_t* p, Scratch& s, const GxModelMemory& m, GxModelResult& out) {
  const uint32_t from = p[0], to = p[1];
  const uint64_t n = std::min<uint64_t>({p[2], room_at(m, from), room_at(m, to)});
  // This engine's choice for sides that overlap: one move, every byte read
  // before any is written.
  std::vector<uint8_t> moved(n);
  Hull read, write;
  for (uint64_t i = 0; i < n; ++i) {
    moved[i] = s.now(uint32_t(from + i));
    read.take(from + i);
  }
  for (uint64_t i = 0; i < n; ++i) {
    s.put(uint32_t(to + i), moved[i]);
    write.take(to + i);
  }
  out.read = read.span(from);
  out.write[0] = write.span(to);
}

// ---------------------------------------------------------------------------
// MemoryFill
// ---------------------------------------------------------------------------
void fill_buffer(uint32_t start, uint32_t value, uint32_t end, uint32_t control, Scratch& s,
                 const GxModelMemory& m, GxModelSpan* span) {
  *span = {start, start};
  if (!start) return;
  // The console's: the control's bits 8-9 give 16-, 24- or 32-bit units.
  const uint32_t unit = ((control >> 8) & 3) == 0 ? 2 : ((control >> 8) & 3) == 1 ? 3 : 4;
  // This engine's choice: whole units from the start, as many as fit before
  // the end.
  const uint64_t last = end > start ? start + uint64_t(end - start) / unit * unit : start;
  GxModelRegion r;
  if (last == start || !m.region(start, last, &r)) return;
  // This engine's choice: only the first region the fill reaches gets its
  // bytes, each the byte of the value its place in the whole fill gives.
  Hull h;
  for (uint64_t a = std::max<uint64_t>(start, r.start); a < std::min<uint64_t>(last, r.end); ++a) {
    s.put(uint32_t(a), uint8_t(value >> (8 * ((a - start) % unit))));
    h.take(a);
  }
  *span = h.span(start);
}

void memory_fill(const uint32_t* p, const GxModelOptions& o, Scratch& s, const GxModelMemory& m,
                 GxModelResult& out) {
  uint32_t value0 = p[1];
  // This engine's choice (its game layer's): a 32-bit value of the first
  // buffer may be changed.
  if (p[0] && (p[6] & 0x200) && o.fill_value) value0 = o.fill_value(value0);
  fill_buffer(p[0], value0, p[2], p[6] & 0xFFFF, s, m, &out.write[0]);
  fill_buffer(p[3], p[4], p[5], p[6] >> 16, s, m, &out.write[1]);
}

// ---------------------------------------------------------------------------
// DisplayTransfer
// ---------------------------------------------------------------------------
// The console's: bytes per pixel of the five formats; 5 to 7 are none.
// This engine's choice: a transfer naming one of those does nothing.
int pixel_bytes(uint32_t format) {
  switch (format) {
    case 0:
      return 4;
    case 1:
      return 3;
    case 2:
    case 3:
    case 4:
      return 2;
    default:
      return 0;
  }
}

// The channels of the 16-bit formats as (bits, lowest bit) for R, G, B, A,
// the console's; a channel of no bits reads as 255.
struct Channel {
  int bits, shift;
};
const Channel* channels16(uint32_t format) {
  static const Channel kRgb565[4] = {{5, 11}, {6, 5}, {5, 0}, {0, 0}};
  static const Channel kRgb5a1[4] = {{5, 11}, {5, 6}, {5, 1}, {1, 0}};
  static const Channel kRgba4[4] = {{4, 12}, {4, 8}, {4, 4}, {4, 0}};
  return format == 2 ? kRgb565 : format == 3 ? kRgb5a1 : kRgba4;
}

// A pixel's bytes (first byte first) as R, G, B, A. This engine's choice:
// a channel of fewer bits widens as value * 255 / its largest, rounded down.
void to_rgba(const uint8_t* b, uint32_t format, uint32_t rgba[4]) {
  if (format == 0) {  // A, B, G, R
    rgba[0] = b[3], rgba[1] = b[2], rgba[2] = b[1], rgba[3] = b[0];
    return;
  }
  if (format == 1) {  // B, G, R
    rgba[0] = b[2], rgba[1] = b[1], rgba[2] = b[0], rgba[3] = 255;
    return;
  }
  const uint32_t word = uint32_t(b[0]) | uint32_t(b[1]) << 8;
  const Channel* c = channels16(format);
  for (int i = 0; i < 4; ++i) {
    const uint32_t top = (1u << c[i].bits) - 1;
    rgba[i] = c[i].bits ? ((word >> c[i].shift) & top) * 255 / top : 255;
  }
}

// R, G, B, A as a pixel's bytes: each channel keeps its top bits.
void from_rgba(const uint32_t rgba[4], uint32_t format, uint8_t* b) {
  if (format == 0) {
    b[0] = uint8_t(rgba[3]), b[1] = uint8_t(rgba[2]), b[2] = uint8_t(rgba[1]),
    b[3] = uint8_t(rgba[0]);
    return;
  }
  if (format == 1) {
    b[0] = uint8_t(rgba[2]), b[1] = uint8_t(rgba[1]), b[2] = uint8_t(rgba[0]);
    return;
  }
  const Channel* c = channels16(format);
  uint32_t word = 0;
  for (int i = 0; i < 4; ++i) {
    if (c[i].bits) word |= (rgba[i] >> (8 - c[i].bits)) << c[i].shift;
  }
  b[0] = uint8_t(word), b[1] = uint8_t(word >> 8);
}

// Where pixel (x, y) lies, counted in pixels from the picture's start. The
// console's: a tiled picture is stored in 8 x 8 tiles, a row of tiles after
// another; inside a tile the bits of x and y interleave, x's in the even
// places.
uint64_t place(bool tiled, uint32_t x, uint32_t y, uint32_t width) {
  if (!tiled) return uint64_t(y) * width + x;
  uint32_t inside = 0;
  for (int bit = 0; bit < 3; ++bit) {
    inside |= ((x >> bit) & 1) << (2 * bit);
    inside |= ((y >> bit) & 1) << (2 * bit + 1);
  }
  return uint64_t(y / 8) * 8 * width + uint64_t(x / 8) * 64 + inside;
}

void display_transfer(const uint32_t* p, const GxModelOptions& o, Scratch& s,
                      const GxModelMemory& m, GxModelResult& out) {
  const uint32_t in = p[0], to = p[1], flags = p[4];
  const uint32_t in_w = p[2] & 0xFFFF, in_h = p[2] >> 16;
  const uint32_t out_w = p[3] & 0xFFFF, out_h = p[3] >> 16;
  out.read = {in, in};
  out.write[0] = {to, to};
  // This engine's choice: with nobody showing the bottom screen, its
  // transfer is not made.
  if (out_w == 240 && out_h == 320 && !o.bottom_screen_needed) return;
  const uint32_t in_format = (flags >> 8) & 7, out_format = (flags >> 12) & 7;
  const int in_bytes = pixel_bytes(in_format), out_bytes = pixel_bytes(out_format);
  if (!in_bytes || !out_bytes || !in_w || !in_h) return;
  const uint64_t in_room = room_at(m, in), out_room = room_at(m, to);
  Hull read, write;

  if (flags & 8) {
    // A raw copy: the input's bytes as they are (the console's); as many as
    // the input's size gives, whatever output size it names, and in one move
    // where the sides overlap (this engine's choices).
    const uint64_t n = std::min({uint64_t(in_w) * in_h * uint64_t(in_bytes), in_room, out_room});
    std::vector<uint8_t> moved(n);
    for (uint64_t i = 0; i < n; ++i) {
      moved[i] = s.now(uint32_t(in + i));
      read.take(in + i);
    }
    for (uint64_t i = 0; i < n; ++i) {
      s.put(uint32_t(to + i), moved[i]);
      write.take(to + i);
    }
    out.read = read.span(in);
    out.write[0] = write.span(to);
    return;
  }

  // The console's: the flags' bits, and a scaled output's size named before
  // the scale (its layout half as wide).
  const bool flip = flags & 1, in_tiled = !(flags & 2);
  const bool out_tiled = ((flags >> 1) & 1) != ((flags >> 5) & 1);
  const uint32_t scale = (flags >> 24) & 3;
  const uint32_t sx = scale == 1 || scale == 2 ? 2 : 1, sy = scale == 2 ? 2 : 1;
  // The area written and the width the output is laid out with. This
  // engine's choice: unscaled, the area both sizes have; scaled, the output's.
  uint32_t area_w, area_h, layout_w;
  if (sx == 1) {
    area_w = std::min(in_w, out_w), area_h = std::min(in_h, out_h), layout_w = out_w;
  } else {
    area_w = out_w / 2, area_h = sy == 2 ? out_h / 2 : out_h, layout_w = area_w;
  }
  // This engine's choice of order, which shows where the output overlaps
  // the input: rows from the top, each from the left; a pixel's samples are
  // read as memory holds them then (an earlier pixel may have written one),
  // and the pixel is written once they all are.
  for (uint32_t y = 0; y < area_h; ++y) {
    // This engine's choice: no pixel of a row whose row of tiles begins past
    // the output's region, nor one whose place or samples lie past a region.
    const uint32_t band = out_tiled ? 8 : 1;
    if (uint64_t(y / band) * band * layout_w * uint64_t(out_bytes) >= out_room) break;
    for (uint32_t x = 0; x < area_w; ++x) {
      const uint64_t o_place = place(out_tiled, x, y, layout_w);
      if ((o_place + 1) * uint64_t(out_bytes) > out_room) continue;
      uint32_t sum[4] = {}, counted = 0;
      Hull taken;
      for (uint32_t dy = 0; dy < sy; ++dy) {
        for (uint32_t dx = 0; dx < sx; ++dx) {
          const uint64_t col = uint64_t(x) * sx + dx, row_asked = uint64_t(y) * sy + dy;
          if (col >= in_w || row_asked >= in_h) continue;
          const uint32_t row = uint32_t(flip ? in_h - 1 - row_asked : row_asked);
          const uint64_t first = place(in_tiled, uint32_t(col), row, in_w) * uint64_t(in_bytes);
          if (first + uint64_t(in_bytes) > in_room) continue;
          uint8_t bytes[4];
          for (int i = 0; i < in_bytes; ++i) bytes[i] = s.now(uint32_t(in + first + i));
          uint32_t rgba[4];
          to_rgba(bytes, in_format, rgba);
          for (int i = 0; i < 4; ++i) sum[i] += rgba[i];
          ++counted;
          taken.take(in + first);
          taken.take(in + first + uint64_t(in_bytes) - 1);
        }
      }
      // This engine's choice: a pixel with no sample inside the input keeps
      // what it held; one with some takes their mean, rounded down.
      if (!counted) continue;
      uint32_t rgba[4];
      for (int i = 0; i < 4; ++i) rgba[i] = sum[i] / counted;
      uint8_t bytes[4];
      from_rgba(rgba, out_format, bytes);
      const uint64_t first = o_place * uint64_t(out_bytes);
      for (int i = 0; i < out_bytes; ++i) s.put(uint32_t(to + first + i), bytes[i]);
      write.take(to + first);
      write.take(to + first + uint64_t(out_bytes) - 1);
      read.take(taken.lo);
      read.take(taken.hi);
    }
  }
  out.read = read.span(in);
  out.write[0] = write.span(to);
}

// ---------------------------------------------------------------------------
// TextureCopy
// ---------------------------------------------------------------------------
void texture_copy(const uint32_t* p, Scratch& s, const GxModelMemory& m, GxModelResult& out) {
  const uint32_t from = p[0], to = p[1], size = p[2];
  // The console's: widths and gaps in 16-byte units, the width in the low
  // half of a side's word.
  const uint64_t in_width = uint64_t(p[3] & 0xFFFF) * 16, in_gap = uint64_t(p[3] >> 16) * 16;
  const uint64_t out_width = uint64_t(p[4] & 0xFFFF) * 16, out_gap = uint64_t(p[4] >> 16) * 16;
  // This engine's choice: a side 0 wide makes the whole copy one plain run.
  const bool lines = in_width && out_width;
  const uint64_t in_room = room_at(m, from), out_room = room_at(m, to);
  Hull read, write;
  // Byte k of the stream sits k's line on, at its place in the line (the
  // console's); the copy stops at the first byte either side would put past
  // its region. This engine's choice where the sides overlap: a run ends
  // where an input or an output line ends, and moves its bytes in one go.
  std::vector<std::pair<uint32_t, uint8_t>> run;
  auto end_run = [&] {
    for (const auto& [address, value] : run) s.put(address, value);
    run.clear();
  };
  for (uint64_t k = 0; k < size; ++k) {
    const uint64_t in_at = lines ? k / in_width * (in_width + in_gap) + k % in_width : k;
    const uint64_t out_at = lines ? k / out_width * (out_width + out_gap) + k % out_width : k;
    if (in_at >= in_room || out_at >= out_room) break;
    if (lines && (k % in_width == 0 || k % out_width == 0)) end_run();
    run.emplace_back(uint32_t(to + out_at), s.now(uint32_t(from + in_at)));
    read.take(from + in_at);
    write.take(to + out_at);
  }
  end_run();
  out.read = read.span(from);
  out.write[0] = write.span(to);
}

}  // namespace

GxModelMemory gx_model_guest_memory() {
  GxModelMemory m;
  m.byte = [](uint32_t address) { return *guest_ptr(address); };
  m.region = [](uint32_t start, uint64_t end, GxModelRegion* region) {
    GuestRegion r;
    if (!guest_memory_reached(start, end, &r)) return false;
    *region = {r.start, r.end};
    return true;
  };
  return m;
}

GxModelMemory gx_model_buffer_memory(uint32_t base, const std::vector<uint8_t>* bytes,
                                     std::vector<GxModelRegion> regions) {
  if (regions.empty()) {
    for (const GuestRegion& r : GUEST_REGIONS) regions.push_back({r.start, r.end});
  }
  GxModelMemory m;
  m.byte = [base, bytes](uint32_t address) -> uint8_t {
    const uint64_t i = uint64_t(address) - base;
    return address >= base && i < bytes->size() ? (*bytes)[i] : 0;
  };
  m.region = [regions = std::move(regions)](uint32_t start, uint64_t end, GxModelRegion* region) {
    for (const GxModelRegion& r : regions) {
      if (r.end <= start) continue;
      if (r.start >= end) return false;
      *region = r;
      return true;
    }
    return false;
  };
  return m;
}

GxModelResult gx_model_run(const GxCommand& command, const GxModelMemory& memory,
                           const GxModelOptions& options) {
  GxModelResult out;
  Scratch s(memory);
  const uint32_t* p = command.p;
  switch (command.id) {
    case 0:
      memory_copy(p, s, memory, out);
      break;
    case 2:
      memory_fill(p, options, s, memory, out);
      break;
    case 3:
      display_transfer(p, options, s, memory, out);
      break;
    case 4:
      texture_copy(p, s, memory, out);
      break;
    default:
      out = GxModelResult{};
      break;
  }
  out.written = s.written();
  return out;
}
