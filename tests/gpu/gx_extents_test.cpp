// Every GX command tells the renderer and the page stamps exactly the guest
// bytes it writes and reads. Each row runs its command on the CPU path and
// judges what the renderer heard against what the command did: the written
// range is the first to the last byte it changed (over two backgrounds that
// differ in every byte), and its pages alone are stamped; input bytes outside
// the range named as read leave the output as it was, while the first and
// the last element inside it each change it.
#include <gtest/gtest.h>

#include <random>

#include "tests/gpu/gx_test_util.h"

namespace {

constexpr uint32_t kA = 0x14100000;  // the first window, in FCRAM
constexpr uint32_t kB = 0x1F100000;  // the second, in VRAM
constexpr uint32_t kLinearEnd = 0x1C000000, kVramEnd = 0x1F600000;
// A window is [base - kBefore, base + kAfter).
constexpr uint32_t kBefore = 0x2000, kAfter = 0x8000, kWindow = kBefore + kAfter;

enum Role { kNone, kRead, kWrite };

struct Row {
  std::string name;
  std::function<GxCommand(uint32_t a, uint32_t b)> command;
  Role a, b;
  uint32_t unit = 1;    // bytes of one element read
  bool pinned = false;  // the addresses sit at a region's end: never moved
  uint32_t base_a = kA, base_b = kB;
};

struct Span {
  uint32_t start = 0, end = 0;
  bool operator==(const Span& o) const {
    return (start == end && o.start == o.end) || (start == o.start && end == o.end);
  }
};
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << std::hex << s.start << "-" << s.end << std::dec;
}

// A recorded call's range and, for a forget, the runs of its lines (0: all
// of the range).
struct Told {
  std::string call;
  Span span;
  uint32_t run = 0, stride = 0;
};
std::vector<Told> ranges_of(const std::vector<std::string>& calls) {
  std::vector<Told> out;
  for (const std::string& c : calls) {
    const size_t dash = c.find('-');
    if (dash == std::string::npos || dash < 8) continue;
    Told t{c, {}, 0, 0};
    t.span.start = uint32_t(std::stoul(c.substr(dash - 8, 8), nullptr, 16));
    t.span.end = uint32_t(std::stoul(c.substr(dash + 1, 8), nullptr, 16));
    const size_t runs = c.find(" runs ");
    if (runs != std::string::npos) {
      t.run = uint32_t(std::stoul(c.substr(runs + 6), nullptr, 16));
      t.stride = uint32_t(std::stoul(c.substr(c.find(" every ") + 7), nullptr, 16));
    }
    out.push_back(t);
  }
  return out;
}

bool in_window(uint32_t address, uint32_t base) {
  return address >= base - kBefore && address < base + kAfter;
}

class GxExtents : public PicaFixture {
 protected:
  std::vector<uint8_t> input_, background_;

  void SetUp() override {
    PicaFixture::SetUp();
    std::mt19937 rng(11);
    input_.resize(kWindow);
    background_.resize(kWindow);
    for (uint8_t& b : input_) b = uint8_t(rng());
    for (uint8_t& b : background_) b = uint8_t(rng());
  }

  struct Run {
    std::vector<uint8_t> window[2];
    std::vector<Told> told;
    uint32_t generation;
  };
  // Lays the windows out (read windows get `input`, the others `back`),
  // runs the command and keeps what the windows hold afterwards.
  Run run(const Row& r, uint32_t a, uint32_t b, const std::vector<uint8_t>& input,
          const std::vector<uint8_t>& back) {
    const uint32_t base[2] = {a, b};
    const Role role[2] = {r.a, r.b};
    for (int w = 0; w < 2; ++w) put_guest_bytes(base[w] - kBefore, role[w] == kRead ? input : back);
    Run out;
    out.generation = native_page_generation();
    RendererRecorder renderer;
    // A picture on its way over a transfer's output: its write-backs then
    // name each run it writes, which the rows judge byte by byte.
    const GxCommand c = r.command(a, b);
    renderer.set_pending_everywhere(c.id == 3);
    run_gx(c);
    out.told = ranges_of(renderer.calls);
    for (int w = 0; w < 2; ++w) out.window[w] = guest_bytes(base[w] - kBefore, kWindow);
    return out;
  }

  // The bytes the command changed in window w, over both backgrounds.
  static std::vector<bool> changed(const Run& one, const Run& two, const std::vector<uint8_t>& b1,
                                   int w) {
    std::vector<bool> c(kWindow);
    for (uint32_t i = 0; i < kWindow; ++i)
      c[i] = one.window[w][i] != b1[i] || two.window[w][i] != uint8_t(~b1[i]);
    return c;
  }
  static Span first_to_last(const std::vector<bool>& c, uint32_t base) {
    uint32_t first = kWindow, last = 0;
    for (uint32_t i = 0; i < kWindow; ++i) {
      if (!c[i]) continue;
      first = std::min(first, i);
      last = i;
    }
    if (first == kWindow) return {};
    return {base - kBefore + first, base - kBefore + last + 1};
  }

  static bool stamped(uint32_t start, uint32_t end, uint32_t generation) {
    return start < end && native_pages_written_since(start, end, generation);
  }
  // The pages of `written` are stamped, and no other page of the window.
  static void expect_stamps(const Span& written, uint32_t base, uint32_t generation) {
    const uint32_t lo = base - kBefore, hi = base + kAfter;
    if (written.start == written.end) {
      EXPECT_FALSE(stamped(lo, hi, generation)) << "a page stamped, nothing written";
      return;
    }
    EXPECT_TRUE(stamped(written.start, written.end, generation)) << written;
    EXPECT_FALSE(stamped(lo, written.start & ~0xFFFu, generation)) << "before " << written;
    EXPECT_FALSE(stamped((written.end + 0xFFF) & ~0xFFFu, hi, generation)) << "past " << written;
  }

  void check(const Row& r) {
    SCOPED_TRACE(r.name);
    // What the command wrote: the windows it does not read.
    auto same_output = [&r](const Run& x, const Run& y) {
      return (r.a == kRead || x.window[0] == y.window[0]) &&
             (r.b == kRead || x.window[1] == y.window[1]);
    };
    std::vector<uint8_t> back2(kWindow);
    for (uint32_t i = 0; i < kWindow; ++i) back2[i] = uint8_t(~background_[i]);
    const uint32_t base[2] = {r.base_a, r.base_b};
    const Role role[2] = {r.a, r.b};
    const Run one = run(r, base[0], base[1], input_, background_);
    const Run two = run(r, base[0], base[1], input_, back2);
    Span written[2], read[2];
    for (int w = 0; w < 2; ++w) {
      SCOPED_TRACE(w ? "second window" : "first window");
      if (role[w] == kWrite) {
        const std::vector<bool> c = changed(one, two, background_, w);
        written[w] = first_to_last(c, base[w]);
        bool heard = false;
        // A transfer's write-backs name the bytes it writes and no others:
        // a hole in its output keeps a picture on its way there.
        const bool transfer = r.command(base[0], base[1]).id == 3;
        std::vector<bool> landed(kWindow);
        bool landing = false;
        for (const Told& t : one.told) {
          if (!in_window(t.span.start, base[w])) continue;
          heard = true;
          if (transfer && t.call.rfind("write_back", 0) == 0) {
            landing = true;
            for (uint32_t a = t.span.start; a < t.span.end; ++a)
              if (in_window(a, base[w])) landed[a - (base[w] - kBefore)] = true;
            continue;
          }
          EXPECT_EQ(t.span, written[w]) << t.call;
          // A forget's lines name exactly the bytes written whole: its runs.
          if (t.call.rfind("forget", 0) != 0 || written[w].start == written[w].end) continue;
          for (uint32_t a = t.span.start; a < t.span.end; ++a) {
            const bool in_run = !t.stride || (a - t.span.start) % t.stride < t.run;
            ASSERT_EQ(c[a - (base[w] - kBefore)], in_run) << t.call << " at " << std::hex << a;
          }
        }
        if (written[w].start != written[w].end) {
          EXPECT_TRUE(heard) << "nothing told of " << written[w];
        }
        if (landing) {
          size_t apart = 0;
          for (uint32_t i = 0; i < kWindow; ++i) apart += landed[i] != c[i];
          EXPECT_EQ(apart, 0u) << "bytes where the write-backs are not the bytes written";
        }
        expect_stamps(written[w], base[w], one.generation);
      } else {
        // Nothing written here, nothing stamped.
        const std::vector<uint8_t>& put = role[w] == kRead ? input_ : background_;
        EXPECT_TRUE(one.window[w] == put) << "a byte changed in a window not written";
        EXPECT_FALSE(stamped(base[w] - kBefore, base[w] + kAfter, one.generation));
        bool first = true;
        for (const Told& t : one.told) {
          if (!in_window(t.span.start, base[w])) continue;
          if (role[w] == kNone) {
            EXPECT_EQ(t.span, Span{}) << t.call;
          } else if (first) {
            read[w] = t.span;
            first = false;
          } else {
            EXPECT_EQ(t.span, read[w]) << t.call << ": the input told as two ranges";
          }
        }
      }
    }
    for (const Told& t : one.told) {
      EXPECT_LE(t.span.start, t.span.end) << t.call;
      EXPECT_TRUE(in_window(t.span.start, base[0]) || in_window(t.span.start, base[1])) << t.call;
    }
    // The read side: bytes outside the named range do not matter, the first
    // and the last element inside it do.
    for (int w = 0; w < 2; ++w) {
      if (role[w] != kRead) continue;
      SCOPED_TRACE(testing::Message() << "read " << read[w]);
      const uint32_t lo = read[w].start - (base[w] - kBefore);
      const uint32_t hi = read[w].end - (base[w] - kBefore);
      std::vector<uint8_t> outside = input_;
      for (uint32_t i = 0; i < kWindow; ++i)
        if (read[w].start == read[w].end || i < lo || i >= hi) outside[i] = uint8_t(~outside[i]);
      const Run varied = run(r, base[0], base[1], outside, background_);
      EXPECT_TRUE(same_output(varied, one))
          << "the output depends on input bytes outside the range named as read";
      if (read[w].start == read[w].end) continue;
      for (uint32_t at : {lo, hi - r.unit}) {
        std::vector<uint8_t> zeros = input_, ones = input_;
        memset(zeros.data() + at, 0x00, r.unit);
        memset(ones.data() + at, 0xFF, r.unit);
        const Run z = run(r, base[0], base[1], zeros, background_);
        const Run o = run(r, base[0], base[1], ones, background_);
        EXPECT_FALSE(same_output(z, o))
            << "the element at +" << std::hex << at - kBefore << " named as read is not";
      }
    }
    // Stamps again, the written range moved to start and to end on a page
    // boundary: a stamp one byte too wide shows on the page beside it.
    if (r.pinned) return;
    for (int w = 0; w < 2; ++w) {
      if (role[w] != kWrite || written[w].start == written[w].end) continue;
      for (uint32_t edge : {written[w].start, written[w].end}) {
        const uint32_t boundary = (base[w] + 0x4000) & ~0xFFFu;
        uint32_t moved[2] = {base[0], base[1]};
        moved[w] = boundary - (edge - base[w]);
        const Run m = run(r, moved[0], moved[1], input_, background_);
        const Span shifted{written[w].start - base[w] + moved[w],
                           written[w].end - base[w] + moved[w]};
        SCOPED_TRACE(testing::Message() << "moved to " << std::hex << moved[w]);
        expect_stamps(shifted, moved[w], m.generation);
      }
    }
  }
};

constexpr uint32_t size_word(uint32_t w, uint32_t h) { return w | h << 16; }
constexpr uint32_t kFlip = 1, kLinear = 2, kRaw = 8, kKeep = 0x20;
constexpr uint32_t flags_of(int in_format, int out_format, uint32_t bits = 0, int scale = 0) {
  return uint32_t(in_format) << 8 | uint32_t(out_format) << 12 | bits | uint32_t(scale) << 24;
}
int bytes_of(int format) { return format == GX_RGBA8 ? 4 : format == GX_RGB8 ? 3 : 2; }

Row copy_row(std::string name, uint32_t size, uint32_t base_a = kA, uint32_t base_b = kB) {
  Row r{std::move(name),
        [size](uint32_t a, uint32_t b) {
          return gx_command(0, {a, b, size});
        },
        kRead, kWrite};
  r.base_a = base_a, r.base_b = base_b, r.pinned = base_a != kA || base_b != kB;
  return r;
}
Row transfer_row(std::string name, uint32_t in_size, uint32_t out_size, uint32_t flags,
                 uint32_t base_a = kA, uint32_t base_b = kB) {
  const int in_format = int(flags >> 8 & 7);
  Row r{std::move(name),
        [=](uint32_t a, uint32_t b) {
          return gx_command(3, {a, b, in_size, out_size, flags});
        },
        kRead, kWrite};
  r.unit = in_format < 5 ? uint32_t(bytes_of(in_format)) : 1;
  r.base_a = base_a, r.base_b = base_b, r.pinned = base_a != kA || base_b != kB;
  return r;
}
Row texture_copy_row(std::string name, uint32_t size, uint32_t in_line, uint32_t out_line,
                     uint32_t base_a = kA, uint32_t base_b = kB) {
  Row r{std::move(name),
        [=](uint32_t a, uint32_t b) {
          return gx_command(4, {a, b, size, in_line, out_line, 0});
        },
        kRead, kWrite};
  r.base_a = base_a, r.base_b = base_b, r.pinned = base_a != kA || base_b != kB;
  return r;
}
Row fill_row(std::string name, uint32_t length0, uint32_t control0, uint32_t length1 = 0,
             uint32_t control1 = 0, bool first = true) {
  Row r{std::move(name),
        [=](uint32_t a, uint32_t b) {
          return gx_command(2, {first ? a : 0, 0x11223344, first ? a + length0 : 0, length1 ? b : 0,
                                0x55667788, length1 ? b + length1 : 0, control0 | control1 << 16});
        },
        first ? kWrite : kNone, length1 ? kWrite : kNone};
  return r;
}

TEST_F(GxExtents, MemoryCopies) {
  for (const Row& r : {
           copy_row("0x300 bytes", 0x300),
           copy_row("into the last 0x80 bytes of video memory", 0x200, kA, kVramEnd - 0x80),
           copy_row("from the last 0x80 bytes of the linear heap", 0x200, kLinearEnd - 0x80, kB),
           copy_row("nothing", 0),
       })
    check(r);
}

TEST_F(GxExtents, MemoryFills) {
  for (const Row& r : {
           fill_row("16 bits, an odd length", 0x101, 0x000),
           fill_row("24 bits, a length of no whole pixels", 0x100, 0x100),
           fill_row("32 bits, a length of no whole words", 0x102, 0x200),
           fill_row("32 bits, control code 3", 0x40, 0x300),
           fill_row("two buffers, 16 and 24 bits", 0x80, 0x000, 0x61, 0x100),
           fill_row("the second buffer alone", 0, 0, 0x40, 0x200, false),
           fill_row("an end before the start", uint32_t(-0x10), 0x200),
       })
    check(r);
}

TEST_F(GxExtents, DisplayTransferModes) {
  const uint32_t rgba8_to_rgb8 = flags_of(GX_RGBA8, GX_RGB8);
  for (const Row& r : {
           transfer_row("tiled RGBA8 to linear RGB8 (fast route)", size_word(64, 64),
                        size_word(64, 64), rgba8_to_rgb8),
           transfer_row("tiled RGBA8 halved both ways into tiled (fast route)", size_word(32, 32),
                        size_word(32, 32), flags_of(GX_RGBA8, GX_RGBA8, kKeep, 2)),
           transfer_row("2x2, tiled into linear", size_word(64, 64), size_word(64, 64),
                        flags_of(GX_RGBA8, GX_RGB8, 0, 2)),
           transfer_row("2x1, tiled into tiled", size_word(64, 64), size_word(64, 64),
                        flags_of(GX_RGBA8, GX_RGB8, kKeep, 1)),
           transfer_row("2x1, linear into linear", size_word(64, 64), size_word(64, 64),
                        flags_of(GX_RGBA8, GX_RGB8, kLinear | kKeep, 1)),
           transfer_row("2x2 of an odd input into an output over twice its size", size_word(13, 11),
                        size_word(40, 30), flags_of(GX_RGB565, GX_RGBA8, kLinear | kKeep, 2)),
           transfer_row("a crop", size_word(64, 64), size_word(40, 24), rgba8_to_rgb8),
           transfer_row("a crop into tiled", size_word(64, 64), size_word(24, 16),
                        flags_of(GX_RGBA8, GX_RGBA4, kKeep)),
           transfer_row("an input shorter and narrower than the output", size_word(20, 12),
                        size_word(64, 48), rgba8_to_rgb8),
           transfer_row("a short input into tiled", size_word(24, 12), size_word(32, 48),
                        flags_of(GX_RGB8, GX_RGB565, kLinear)),
           transfer_row("flipped", size_word(24, 20), size_word(24, 20), rgba8_to_rgb8 | kFlip),
           transfer_row("a flipped crop reads the bottom rows", size_word(64, 64),
                        size_word(64, 24), rgba8_to_rgb8 | kFlip),
           transfer_row("a flipped short input", size_word(32, 20), size_word(32, 32),
                        flags_of(GX_RGBA8, GX_RGBA8, kKeep | kFlip)),
           transfer_row("flipped and halved both ways", size_word(24, 21), size_word(24, 21),
                        flags_of(GX_RGB5A1, GX_RGB8, kFlip, 2)),
           transfer_row("four rows into tiled RGBA4", size_word(8, 4), size_word(8, 4),
                        flags_of(GX_RGB8, GX_RGBA4, kLinear)),
           transfer_row("raw copy", size_word(16, 16), size_word(64, 64),
                        flags_of(GX_RGB565, GX_RGBA8, kRaw)),
           transfer_row("an unsupported input format", size_word(16, 16), size_word(16, 16),
                        flags_of(5, GX_RGBA8)),
           transfer_row("an unsupported output format", size_word(16, 16), size_word(16, 16),
                        flags_of(GX_RGBA8, 7)),
           transfer_row("an input 0 wide", size_word(0, 16), size_word(16, 16), rgba8_to_rgb8),
           // 16 x 16 tiled RGBA8 whose region ends 0xC0 bytes into its second
           // stripe: the output pixels it cannot read are not written.
           transfer_row("a tiled input the heap's end cuts inside a stripe", size_word(16, 16),
                        size_word(16, 16), rgba8_to_rgb8, kLinearEnd - 0x2C0),
           transfer_row("flipped, a tiled input the heap's end cuts inside a stripe",
                        size_word(16, 16), size_word(16, 16), rgba8_to_rgb8 | kFlip,
                        kLinearEnd - 0x2C0),
           transfer_row("into tiled, the end of video memory inside a stripe", size_word(16, 16),
                        size_word(16, 16), flags_of(GX_RGBA8, GX_RGBA8, kLinear), kA,
                        kVramEnd - 0x2C0),
       })
    check(r);
}

// Every format pair, each layout, scaling and flip, with heights that end
// inside a row of tiles: one size where the output is narrower than the
// input and taller than it.
TEST_F(GxExtents, DisplayTransferFormatPairs) {
  for (int in_format = 0; in_format < 5; ++in_format)
    for (int out_format = 0; out_format < 5; ++out_format)
      for (uint32_t layout : {0u, kLinear, kKeep, kLinear | kKeep})
        for (int scale = 0; scale < 3; ++scale)
          for (uint32_t flip : {0u, kFlip}) {
            const uint32_t flags = flags_of(in_format, out_format, layout | flip, scale);
            char name[32];
            snprintf(name, sizeof name, "flags %08x", flags);
            check(transfer_row(name, size_word(24, 13), size_word(16, 14), flags));
            if (HasFailure()) return;
          }
}

// Tiled layouts narrower than 6 pixels: the last row of a stripe of tiles
// lies past the first rows of the next, so neither side's corners bound it.
TEST_F(GxExtents, DisplayTransferNarrowTiledLayouts) {
  for (const Row& r : {
           transfer_row("4x9 linear into tiled", size_word(4, 9), size_word(4, 9),
                        flags_of(GX_RGBA8, GX_RGBA8, kLinear)),
           transfer_row("a tiled 4x9 input", size_word(4, 9), size_word(4, 9),
                        flags_of(GX_RGBA8, GX_RGBA8)),
           transfer_row("1x17 tiled into tiled", size_word(1, 17), size_word(1, 17),
                        flags_of(GX_RGB565, GX_RGBA8, kKeep)),
           transfer_row("2x1 halving into a tiled layout 3 wide", size_word(6, 9), size_word(6, 9),
                        flags_of(GX_RGBA8, GX_RGBA8, kLinear, 1)),
           transfer_row("2x1 halving into a tiled layout 4 wide", size_word(8, 9), size_word(8, 9),
                        flags_of(GX_RGBA8, GX_RGBA8, kLinear, 1)),
           transfer_row("2x1 halving into a tiled layout 5 wide", size_word(10, 9),
                        size_word(10, 9), flags_of(GX_RGBA8, GX_RGBA8, kLinear, 1)),
           transfer_row("a flipped tiled input 3 wide, read from the middle of a stripe",
                        size_word(3, 21), size_word(3, 6), flags_of(GX_RGBA8, GX_RGB8, kFlip)),
       })
    check(r);
}

// Tiled outputs narrower than a tile, their heights 4 past a stripe: a
// stripe's rows 4-7 fall on the next one's rows 0-3, and the rows between
// are holes. In some (4 wide) the pixels fill as many places as the output
// spans, holes and all; what the renderer is told to land is still only
// what the transfer writes.
TEST_F(GxExtents, DisplayTransferNarrowTiledOutputsWithHoles) {
  for (uint32_t width = 1; width < 8; ++width)
    for (uint32_t height : {4u, 12u, 20u, 28u, 36u}) {
      char name[48];
      snprintf(name, sizeof name, "%ux%u linear into tiled", width, height);
      check(transfer_row(name, size_word(width, height), size_word(width, height),
                         flags_of(GX_RGBA8, GX_RGBA8, kLinear)));
      if (HasFailure()) return;
    }
  for (const Row& r : {
           transfer_row("4x12 tiled RGB565 into tiled RGB8", size_word(4, 12), size_word(4, 12),
                        flags_of(GX_RGB565, GX_RGB8, kKeep)),
           transfer_row("4x20 linear RGBA4 into tiled RGB5A1, flipped", size_word(4, 20),
                        size_word(4, 20), flags_of(GX_RGBA4, GX_RGB5A1, kLinear | kFlip)),
           transfer_row("8x28 halved across into a tiled layout 4 wide", size_word(8, 28),
                        size_word(8, 28), flags_of(GX_RGBA8, GX_RGBA8, kLinear, 1)),
       })
    check(r);
}

TEST_F(GxExtents, TextureCopies) {
  for (const Row& r : {
           texture_copy_row("plain", 0x230, 0, 0),
           texture_copy_row("lines without gaps", 0x230, 0x3, 0x5),
           texture_copy_row("output lines with gaps", 0x400, 0x10, 0x00600010),
           texture_copy_row("input lines with gaps", 0x400, 0x00600010, 0x10),
           texture_copy_row("gaps both sides, a last line cut short", 0x250, 0x00020003,
                            0x00010005),
           texture_copy_row("an input width of 0: one plain copy", 0x100, 0x00050000, 0x00100001),
           texture_copy_row("an output width of 0: one plain copy", 0x100, 0x00100001, 0x00050000),
           texture_copy_row("nothing", 0, 0x00010001, 0x00010001),
           texture_copy_row("lines into the end of video memory", 0x100, 0x10, 0x00010001, kA,
                            kVramEnd - 0x100),
           texture_copy_row("lines from the end of the linear heap", 0x100, 0x00010001, 0x1,
                            kLinearEnd - 0x20, kB),
       })
    check(r);
}

}  // namespace
