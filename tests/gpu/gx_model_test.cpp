// The GX model on the facts it was written from, then the engine against
// it on random commands over random memory.
#include "tests/gpu/gx_model.h"

#include <gtest/gtest.h>

#include <random>

#include "game/game.h"
#include "tests/gpu/gx_test_util.h"
#include "video/video.h"

namespace {

constexpr uint32_t kBase = 0x1EFF0000;  // the buffer: the end of no memory, then VRAM
constexpr uint32_t kVram = 0x1F000000;

constexpr uint32_t size_word(uint32_t w, uint32_t h) { return w | h << 16; }

struct Fact {
  const char* name;
  GxCommand command;
  // Bytes put into the buffer before, as (address, bytes).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> put;
  // Bytes expected after, as (address, bytes); and the spans.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expect;
  GxModelSpan read, write;
  size_t written;                           // how many bytes it writes
  std::vector<GxModelRegion> regions = {};  // none: the console's
};

// Each fact over a buffer of 0xEE bytes.
TEST(GxModel, Facts) {
  const uint32_t in = kVram, out = kVram + 0x8000;
  const Fact facts[] = {
      // A 5-wide linear input halved both ways into an output 6 wide: output
      // column 2 averages the two samples of input column 4.
      {"2x2 of an odd width",
       gx_command(3, {in, out, size_word(5, 2), size_word(6, 2), 0x02000022}),
       {{in, {255, 0, 0, 10, 255, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 100}},
        {in + 20, {255, 0, 0, 30, 255, 0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 201}}},
       {{out, {255, 0, 0, 25}}, {out + 8, {255, 0, 0, 150, 0xEE}}},
       {in, in + 40},
       {out, out + 12},
       12},
      // Tiled to linear: pixel (1, 0) is the second in memory, (0, 1) the
      // third, (2, 0) the fifth. RGB565 0xFFFF is white, RGBA4 0x1234 is
      // 17, 34, 51, 68.
      {"tiled RGB565 into linear RGBA8",
       gx_command(3, {in, out, size_word(8, 2), size_word(8, 2), 0x00000200}),
       {{in, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF8, 0, 0, 0x1F, 0x00}}},
       {{out, {255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0}}, {out + 32, {255, 0, 0, 255}}},
       {in, in + 48},  // (7, 1) is place 23 of the tile
       {out, out + 64},
       64},
      {"RGBA4 into RGBA8",
       gx_command(3, {in, out, size_word(1, 1), size_word(1, 1), 0x00000422}),
       {{in, {0x34, 0x12}}},
       {{out, {68, 51, 34, 17, 0xEE}}},
       {in, in + 2},
       {out, out + 4},
       4},
      // 0x40 bytes from input lines of 0x10 with gaps of 0x10 into output
      // lines of 0x20 without gaps: four runs land back to back.
      {"a TextureCopy with input gaps",
       gx_command(4, {in, out, 0x40, 0x00010001, 0x00000002, 0}),
       {{in, std::vector<uint8_t>(0x10, 1)},
        {in + 0x20, std::vector<uint8_t>(0x10, 2)},
        {in + 0x40, std::vector<uint8_t>(0x10, 3)},
        {in + 0x60, std::vector<uint8_t>(0x10, 4)}},
       {{out, std::vector<uint8_t>(0x10, 1)},
        {out + 0x30, std::vector<uint8_t>(0x10, 4)},
        {out + 0x40, {0xEE}}},
       {in, in + 0x70},
       {out, out + 0x40},
       0x40},
      // A 24-bit fill of 8 bytes writes two pixels.
      {"a 24-bit fill of 8 bytes",
       gx_command(2, {out, 0x44332211, out + 8, 0, 0, 0, 0x100}),
       {},
       {{out, {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0xEE}}},
       {},
       {out, out + 6},
       6},
      // A fill that begins short of VRAM fills its part there, each byte
      // where the whole fill puts it: three units of its 10 bytes.
      {"a fill from before VRAM",
       gx_command(2, {kVram - 1, 0x0A0B0C0D, kVram + 9, 0, 0, 0, 0x100}),
       {},
       {{kVram - 1, {0xEE, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0xEE}}},
       {},
       {kVram, kVram + 8},
       8},
      // An output one pixel past its own input: each pixel reads the one
      // the pixel before it has just written, so the first spreads along
      // the row.
      {"a transfer onto itself, shifted",
       gx_command(3, {in, in + 4, size_word(3, 1), size_word(3, 1), 0x00000022}),
       {{in, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}},
       {{in, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 0xEE}}},
       {in, in + 12},
       {in + 4, in + 16},
       12},
      // A copy over its own source moves the bytes as they were.
      {"a DMA onto itself, shifted",
       gx_command(0, {in, in + 2, 4}),
       {{in, {1, 2, 3, 4}}},
       {{in, {1, 2, 1, 2, 3, 4}}},
       {in, in + 4},
       {in + 2, in + 6},
       4},
      // Output lines of 0x10 with gaps of 0x10 into a region that ends 8
      // bytes into the third gap: the copy stops with the third line.
      {"a TextureCopy into lines a region's end cuts in a gap",
       gx_command(4, {in, out, 0x100, 0x00000010, 0x00010001, 0}),
       {{in, std::vector<uint8_t>(0x100, 7)}},
       {{out + 0x40, std::vector<uint8_t>(0x10, 7)},
        {out + 0x50, std::vector<uint8_t>(0x10, 0xEE)}},
       {in, in + 0x30},
       {out, out + 0x50},
       0x30,
       {{kVram, out + 0x58}}},
  };
  for (const Fact& f : facts) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> buffer(0x20000, 0xEE);
    for (const auto& [address, bytes] : f.put)
      std::copy(bytes.begin(), bytes.end(), buffer.begin() + (address - kBase));
    const GxModelResult r =
        gx_model_run(f.command, gx_model_buffer_memory(kBase, &buffer, f.regions));
    for (const GxModelByte& b : r.written) buffer[b.address - kBase] = b.value;
    for (const auto& [address, bytes] : f.expect) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + (address - kBase),
                                     buffer.begin() + (address - kBase) + bytes.size()),
                bytes)
          << std::hex << address;
    }
    EXPECT_EQ(r.written.size(), f.written);
    if (!f.read.empty() || !r.read.empty()) {
      EXPECT_EQ(r.read.start, f.read.start);
      EXPECT_EQ(r.read.end, f.read.end);
    }
    EXPECT_EQ(r.write[0].start, f.write.start);
    EXPECT_EQ(r.write[0].end, f.write.end);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine against the model on random commands
// ---------------------------------------------------------------------------
namespace {

// Windows of guest memory the random commands are judged in, each with the
// address they aim at (near it, often across it): the middle of FCRAM, the
// start of VRAM (no memory before it), the end of VRAM (the next region
// after it) and the end of the linear heap (no memory after it). No
// command reaches past its window.
struct Window {
  uint32_t start, end;
  uint32_t aim;
};
constexpr Window kWindows[] = {
    {0x14100000, 0x14120000, 0x14108000},
    {0x1F000000, 0x1F010000, 0x1F000000},
    {0x1F5F0000, 0x1F610000, 0x1F600000},
    {0x1BFF0000, 0x1C000000, 0x1C000000},
};
constexpr uint32_t kPage = 0x1000;

struct Told {
  std::string call;
  GxModelSpan span;
  uint32_t run, stride;  // a forget's runs, 0 and 0 when it names none
};
bool same_span(const GxModelSpan& a, const GxModelSpan& b) {
  return (a.empty() && b.empty()) || (a.start == b.start && a.end == b.end);
}
std::string text_of(const GxModelSpan& s) {
  char t[24];
  snprintf(t, sizeof t, "%08x-%08x", s.start, s.end);
  return t;
}
// The calls that name a range, by the name of the call.
std::vector<Told> told_ranges(const std::vector<std::string>& calls) {
  std::vector<Told> out;
  for (const std::string& c : calls) {
    const size_t space = c.find(' '), dash = c.find('-', space);
    if (space == std::string::npos || dash != space + 9) continue;
    const size_t runs = c.find(" runs "), every = c.find(" every ");
    const bool lined = runs != std::string::npos && every != std::string::npos;
    out.push_back({c.substr(0, space),
                   {uint32_t(std::stoul(c.substr(space + 1, 8), nullptr, 16)),
                    uint32_t(std::stoul(c.substr(dash + 1, 8), nullptr, 16))},
                   lined ? uint32_t(std::stoul(c.substr(runs + 6), nullptr, 16)) : 0u,
                   lined ? uint32_t(std::stoul(c.substr(every + 7), nullptr, 16)) : 0u});
  }
  return out;
}

// One random command, sized to stay inside the windows.
class CommandMaker {
 public:
  explicit CommandMaker(uint32_t seed) : rng_(seed) {}

  GxCommand next() {
    switch (pick(4)) {
      case 0:
        return dma();
      case 1:
        return fill();
      case 2:
        return transfer();
      default:
        return texture_copy();
    }
  }

 private:
  std::mt19937 rng_;
  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }
  // An address `reach` bytes of work may start at: inside a window, often
  // so that a region's end (or start) cuts the work.
  uint32_t place(uint32_t reach, uint32_t align) {
    const Window& w = kWindows[pick(std::size(kWindows))];
    const uint32_t spread = reach + 0x100;
    return (w.aim - spread + pick(2 * spread)) & ~(align - 1);
  }
  // The other side: far away, or over the first (a command whose sides
  // overlap).
  uint32_t second(uint32_t first, uint32_t reach, uint32_t align) {
    if (pick(4)) return place(reach, align);
    return (first + pick(2 * reach + 1) - reach) & ~(align - 1);
  }
  GxCommand dma() {
    const uint32_t size = pick(0x800);
    const uint32_t from = place(size, 1);
    return gx_command(0, {from, second(from, size, 1), size});
  }
  GxCommand fill() {
    uint32_t p[7] = {};
    for (int b = 0; b < 2; ++b) {
      if (pick(3) == 0) continue;  // this buffer unused
      const uint32_t length = pick(0x800);
      const uint32_t start = place(length, pick(2) ? 1 : 4);
      p[b * 3] = start;
      p[b * 3 + 1] = uint32_t(rng_());
      // Now and then an end before the start.
      p[b * 3 + 2] = pick(16) ? start + length : start - pick(64);
      p[6] |= (pick(4) << 8) << (16 * b);
    }
    return gx_command(2, {p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
  }
  uint32_t side() { return pick(8) ? 1 + pick(40) : pick(3); }
  GxCommand transfer() {
    uint32_t in_w = side(), in_h = side();
    uint32_t out_w = pick(3) ? in_w : side(), out_h = pick(3) ? in_h : side();
    const uint32_t in_format = pick(9) ? pick(5) : 5 + pick(3);
    const uint32_t out_format = pick(9) ? pick(5) : 5 + pick(3);
    uint32_t flags = in_format << 8 | out_format << 12 | pick(4) << 24;
    flags |= pick(2) /* flip */ | pick(2) << 1 /* linear */ | pick(2) << 5 /* keep */;
    if (pick(8) == 0) flags |= 8;  // raw
    // The shapes of the engine's two fast routes: tiled RGBA8 into linear
    // RGB8 of the same width, and tiled RGBA8 halved both ways into tiled.
    if (pick(6) == 0) {
      in_w = out_w = 8 * (1 + pick(5));
      in_h = 8 * (1 + pick(5)), out_h = std::min(in_h, 8 * (1 + pick(5)));
      flags = GX_RGB8 << 12;
    } else if (pick(6) == 0) {
      in_w = out_w = 16 * (1 + pick(2)), in_h = out_h = 16 * (1 + pick(2));
      flags = 0x20 | 2u << 24;
    }
    // Room for a tiled picture's last stripe and its widest pixels.
    const uint32_t reach = 48 * 48 * 4;
    const uint32_t in = place(reach, 8);
    return gx_command(3, {in, second(in, reach, 8), in_w | in_h << 16, out_w | out_h << 16, flags});
  }
  uint32_t line() {
    const uint32_t width = pick(6) ? 1 + pick(4) : 0, gap = pick(2) ? pick(4) : 0;
    return width | gap << 16;
  }
  GxCommand texture_copy() {
    const uint32_t size = pick(8) ? pick(0x400) : 0;
    const uint32_t in_line = line(), out_line = line();
    const uint32_t reach = size * 4 + 0x40;
    const uint32_t from = place(reach, 16);
    return gx_command(4, {from, second(from, reach, 16), size, in_line, out_line, 0});
  }
};

std::string words_of(const GxCommand& c) {
  char t[96];
  snprintf(t, sizeof t, "id %u: %08x %08x %08x %08x %08x %08x %08x", unsigned(c.id), c.p[0], c.p[1],
           c.p[2], c.p[3], c.p[4], c.p[5], c.p[6]);
  return t;
}

class GxModelRandom : public PicaFixture {
 protected:
  std::vector<std::vector<uint8_t>> before_;

  void randomize(std::mt19937& rng) {
    for (const Window& w : kWindows)
      for (uint32_t a = w.start; a < w.end; a += 4) {
        const uint32_t v = rng();
        memcpy(guest_ptr(a), &v, 4);
      }
  }

  // Runs one command on the engine and judges its bytes, the ranges it told
  // the renderer and the pages it stamped against the model's. When
  // `pending`, the renderer has a picture on its way over one byte of what
  // the command's output spans (the `pick`th), wherever that falls: a line,
  // a gap, a hole. Empty when they agree.
  std::string judge(const GxCommand& c, bool pending, uint32_t pick = 0) {
    before_.resize(std::size(kWindows));
    for (size_t i = 0; i < std::size(kWindows); ++i)
      before_[i].assign(guest_ptr(kWindows[i].start), guest_ptr(kWindows[i].end));
    GxModelOptions options;
    options.bottom_screen_needed = video_needs_bottom_screen() != 0;
    options.fill_value = [](uint32_t v) { return qm_adjust_fill_value(v); };
    const GxModelResult m = gx_model_run(c, gx_model_guest_memory(), options);
    const uint32_t generation = native_page_generation();
    std::vector<Told> told;
    {
      RendererRecorder renderer;
      const GxModelSpan& out = m.write[0];
      if (pending && !out.empty())
        renderer.set_pending({{out.start + pick % (out.end - out.start),
                               out.start + pick % (out.end - out.start) + 1}});
      else
        renderer.set_pending_everywhere(pending);
      testing::internal::CaptureStderr();  // unsupported formats say so
      run_gx(c);
      testing::internal::GetCapturedStderr();
      told = told_ranges(renderer.calls);
    }
    std::string faults;
    auto fault = [&faults](const std::string& f) { faults += "  " + f + "\n"; };

    // Bytes: what the model writes, the rest as it was.
    for (const GxModelByte& b : m.written) {
      bool inside = false;
      for (size_t i = 0; i < std::size(kWindows); ++i) {
        if (b.address < kWindows[i].start || b.address >= kWindows[i].end) continue;
        before_[i][b.address - kWindows[i].start] = b.value;
        inside = true;
      }
      if (!inside) return "the model wrote outside the windows: the maker's sizes are wrong";
    }
    for (size_t i = 0; i < std::size(kWindows); ++i) {
      const uint8_t* got = guest_ptr(kWindows[i].start);
      const std::vector<uint8_t>& want = before_[i];
      if (!memcmp(got, want.data(), want.size())) continue;
      size_t apart = 0, first = 0;
      for (size_t k = 0; k < want.size(); ++k)
        if (got[k] != want[k] && apart++ == 0) first = k;
      char t[96];
      snprintf(t, sizeof t, "%zu bytes differ from the model's, the first at %08x", apart,
               uint32_t(kWindows[i].start + first));
      fault(t);
    }

    // Ranges told: each call over the side it names.
    auto expect_told = [&](const char* call, const GxModelSpan& want, size_t nth = 0) {
      size_t seen = 0;
      for (const Told& t : told) {
        if (t.call != call || seen++ != nth) continue;
        if (!same_span(t.span, want))
          fault(std::string(call) + " told " + text_of(t.span) + ", the model's " + text_of(want));
        return;
      }
      fault(std::string("no ") + call);
    };
    // A fill is told from its start, to where its part in memory ends.
    auto fill_told = [&](uint32_t start, const GxModelSpan& part) {
      return part.empty() ? GxModelSpan{start, start} : GxModelSpan{start, part.end};
    };
    // Write-backs of both sides and of nothing else, in any order (a copy
    // over its own input lands that first).
    auto expect_write_backs = [&](const GxModelSpan& a, const GxModelSpan& b) {
      std::string got;
      bool ok = true, saw_a = false, saw_b = false;
      for (const Told& t : told) {
        if (t.call != "write_back") continue;
        got += " " + text_of(t.span);
        saw_a = saw_a || same_span(t.span, a);
        saw_b = saw_b || same_span(t.span, b);
        ok = ok && (same_span(t.span, a) || same_span(t.span, b));
      }
      if (!ok || !saw_a || !saw_b)
        fault("write-backs told:" + got + "; the model's " + text_of(a) + " " + text_of(b));
    };
    switch (c.id) {
      case 0:
        expect_write_backs(m.read, m.write[0]);
        expect_told("invalidate", m.write[0]);
        break;
      case 2: {
        size_t nth = 0;
        for (int b = 0; b < 2; ++b) {
          if (!c.p[b * 3]) continue;
          const GxModelSpan s = fill_told(c.p[b * 3], m.write[b]);
          expect_told("before_fill", s, nth);
          expect_told("fill", s, nth);
          ++nth;
        }
        break;
      }
      case 3: {
        expect_told("depth_read", m.read);
        // The input first; then the output's bytes the transfer writes, and
        // no others when a picture is on its way there: a hole in its output
        // (a tile column written in part, a row shorter than the layout)
        // keeps that picture on its way. With none, the output is told as one
        // range, holes and all.
        std::string got;
        std::vector<bool> covered(m.write[0].end - m.write[0].start);
        bool first = true, outside = false;
        int ranges = 0;
        for (const Told& t : told) {
          if (t.call != "write_back") continue;
          got += " " + text_of(t.span);
          if (first) {
            first = false;
            if (!same_span(t.span, m.read)) outside = true;
            continue;
          }
          if (t.span.empty()) continue;
          ++ranges;
          if (t.span.start < m.write[0].start || t.span.end > m.write[0].end) {
            outside = true;
            continue;
          }
          for (uint32_t a = t.span.start; a < t.span.end; ++a) covered[a - m.write[0].start] = true;
        }
        std::vector<bool> written(covered.size(), !pending);
        for (const GxModelByte& b : m.written)
          if (b.address >= m.write[0].start && b.address < m.write[0].end)
            written[b.address - m.write[0].start] = true;
        if (first || outside || covered != written || (!pending && ranges > 1))
          fault("write-backs told:" + got + "; the model reads " + text_of(m.read) +
                " and writes in " + text_of(m.write[0]));
        break;
      }
      case 4:
        expect_told("forget", m.write[0]);
        // The forget's lines name exactly the bytes written: a picture in a
        // gap keeps its bytes.
        for (const Told& t : told) {
          if (t.call != "forget" || t.span.empty()) continue;
          std::vector<bool> written(t.span.end - t.span.start);
          for (const GxModelByte& b : m.written)
            if (b.address >= t.span.start && b.address < t.span.end)
              written[b.address - t.span.start] = true;
          for (uint32_t i = 0; i < written.size(); ++i) {
            if (written[i] == (!t.stride || i % t.stride < t.run)) continue;
            char text[80];
            snprintf(text, sizeof text, "forget's runs of %x every %x wrong at %08x", t.run,
                     t.stride, t.span.start + i);
            fault(text);
            break;
          }
        }
        expect_told("invalidate", m.write[0]);
        expect_told("depth_read", m.read);
        if (!pending) {
          expect_write_backs(m.read, m.write[0]);
          break;
        }
        {
          // With a picture on its way, what the copy lands over its output
          // (told after the forget, before the copy reads) is the bytes it
          // writes and no others; the input's landings are its whole input.
          std::string got;
          std::vector<bool> covered(m.write[0].end - m.write[0].start);
          bool output_side = false, outside = false, saw_read = false;
          for (const Told& t : told) {
            if (t.call == "forget") output_side = true;
            if (t.call == "depth_read") output_side = false;
            if (t.call != "write_back") continue;
            got += " " + text_of(t.span);
            if (!output_side) {
              saw_read = saw_read || same_span(t.span, m.read);
              outside = outside || !same_span(t.span, m.read);
              continue;
            }
            if (t.span.empty()) continue;
            if (t.span.start < m.write[0].start || t.span.end > m.write[0].end) {
              outside = true;
              continue;
            }
            for (uint32_t a = t.span.start; a < t.span.end; ++a)
              covered[a - m.write[0].start] = true;
          }
          std::vector<bool> written(covered.size());
          for (const GxModelByte& b : m.written)
            if (b.address >= m.write[0].start && b.address < m.write[0].end)
              written[b.address - m.write[0].start] = true;
          if (outside || !saw_read || covered != written)
            fault("write-backs told with a picture on its way:" + got + "; the model reads " +
                  text_of(m.read) + " and writes in " + text_of(m.write[0]));
        }
        break;
      default:
        break;
    }

    // Stamps: the pages of what was written, no others.
    for (const Window& w : kWindows) {
      for (uint32_t page = w.start; page < w.end; page += kPage) {
        bool wanted = false;
        for (const GxModelSpan& s : m.write)
          wanted = wanted || (!s.empty() && s.start < page + kPage && page < s.end);
        if (bool(native_pages_written_since(page, page + kPage, generation)) != wanted) {
          char t[64];
          snprintf(t, sizeof t, "page %08x %s", page, wanted ? "not stamped" : "stamped");
          fault(t);
        }
      }
    }
    return faults;
  }
};

// QM_GX_MODEL_SEEDS="first count" runs other seeds than CI's.
TEST_F(GxModelRandom, EngineMatchesTheModelOnRandomCommands) {
  uint32_t first = 1, count = 400;
  if (const char* e = getenv("QM_GX_MODEL_SEEDS")) sscanf(e, "%u %u", &first, &count);
  constexpr int kCommands = 20;
  int failed = 0, lines_landed = 0;
  for (uint32_t seed = first; seed < first + count && failed < 5; ++seed) {
    std::mt19937 rng(seed);
    randomize(rng);
    CommandMaker maker(seed);
    for (int i = 0; i < kCommands; ++i) {
      const GxCommand c = maker.next();
      // Every other command or so finds a picture on its way: a gapped copy
      // then lands its lines one by one.
      const bool pending = rng() % 2;
      if (pending && c.id == 4 && c.p[2] > 0x10 && (c.p[3] & 0xFFFF) && (c.p[4] & 0xFFFF) &&
          (c.p[4] >> 16))
        ++lines_landed;
      const std::string faults = judge(c, pending, uint32_t(rng()));
      if (faults.empty()) continue;
      ADD_FAILURE() << "seed " << seed << ", command " << i << " (" << words_of(c)
                    << (pending ? ", a picture on its way" : "") << "):\n"
                    << faults;
      ++failed;
      break;
    }
  }
  // The seeds make gapped copies that find a picture on their way.
  if (count >= 100) {
    EXPECT_GT(lines_landed, 0);
  }
}

}  // namespace
