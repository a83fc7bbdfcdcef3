/*
 * Checks the dump reader against files built in a temporary folder: plain dumps, Z3DS containers,
 * and NCSD or bare NCCH images. A test typically builds bytes with mkdump, writes them with
 * TempDir::put, opens the path, then compares returned bytes, the text of dump_last_error or the
 * DumpStats counters with known values. Damage is done by editing a good image's bytes before the
 * open, with table_at finding the frame table from the file's end. What dump_open prints is part
 * of the contract, so open_capturing collects it beside the handle. Whoever opens a handle closes
 * it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"
#include "tests/runtime/dump_test_util.h"

using mkdump::Bytes;

namespace {

// Copies through memcpy because the offsets used here need not be aligned. There is no bounds
// check: the caller must leave four bytes from at onward.
uint32_t rd32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void wr32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void wr64(Bytes& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }

// The handle belongs to the test, which must close it; nothing here does so on destruction.
struct Opened {
  GameDump* d = nullptr;
  std::string err;  // what dump_open printed
};

// GoogleTest allows one stderr capture at a time, so this must not be called while another is
// running. The capture ends before returning, which keeps later output out of err.
Opened open_capturing(const std::string& path) {
  Opened o;
  testing::internal::CaptureStderr();
  o.d = dump_open(path.c_str());
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

// ---- plain files ----

TEST(DumpReader, TinyFilesArePlainDumps) {
  TempDir dir;
  // Up to three bytes cannot hold a four-byte magic, so the open must fall back to a plain dump
  // rather than fail, even for an empty file.
  for (size_t size = 0; size <= 3; ++size) {
    std::string p = dir.put("tiny", Bytes(size, 'Z'));
    Opened o = open_capturing(p);
    ASSERT_NE(nullptr, o.d) << size;
    EXPECT_EQ("", o.err);
    EXPECT_EQ(size, dump_size(o.d));
    EXPECT_EQ(0, dump_is_compressed(o.d));
    uint8_t buf[512];
    EXPECT_EQ(-1, dump_read(o.d, 0, buf, 512));
    EXPECT_STREQ("512 bytes at 0 are past the game file's end", dump_last_error());
    uint64_t off = 1;
    int dec = -1;
    // Looking for an NCCH starts with the first 512 bytes, so it fails with the same text as the
    // direct read above.
    EXPECT_EQ(-1, dump_find_ncch(o.d, buf, &off, &dec));
    EXPECT_STREQ("512 bytes at 0 are past the game file's end", dump_last_error());
    // An empty file has no last byte, and size - 1 would wrap around.
    if (size) {
      EXPECT_EQ(0, dump_read(o.d, 0, buf, size));
      EXPECT_EQ('Z', buf[size - 1]);
    }
    dump_close(o.d);
  }
}

TEST(DumpReader, MissingOrUnreadableGivesNoneSilently) {
  TempDir dir;
  // The second path is the folder itself: it exists but holds no dump bytes, and must end the same
  // way as a missing file.
  for (std::string p : {dir.file("absent.3ds"), dir.path()}) {
    Opened o = open_capturing(p);
    EXPECT_EQ(nullptr, o.d) << p;
    EXPECT_EQ("", o.err) << p;
  }
  // The calls below accept a null handle: closing does nothing, the size is 0, and a read fails.
  dump_close(nullptr);
  EXPECT_EQ(0u, dump_size(nullptr));
  EXPECT_EQ(0, dump_is_compressed(nullptr));
  uint8_t b[4];
  EXPECT_EQ(-1, dump_read(nullptr, 0, b, 4));
}

TEST(DumpReader, RangesPastTheEndAreRefusedWithoutOverflow) {
  TempDir dir;
  Bytes plain = mkdump::pattern(100000, 3);
  // The same limits must hold for both forms. In the compressed one, 100000 bytes in frames of
  // 4096 end in a short 25th frame of 1696 bytes.
  for (bool z : {false, true}) {
    std::string p = dir.put(z ? "z.zcci" : "p.cci", z ? mkdump::z3ds_wrap(plain, 4096) : plain);
    Opened o = open_capturing(p);
    ASSERT_NE(nullptr, o.d);
    uint8_t buf[16];
    // A check that adds offset and size would be fooled: UINT64_MAX + 2 wraps to 1, and 1 +
    // SIZE_MAX wraps to 0 where size_t has 64 bits. The buffer has only 16 bytes, so a refusal
    // must come before anything is written.
    struct Case {
      uint64_t off;
      size_t size;
    } cases[] = {
        {100000, 1}, {99999, 2}, {UINT64_MAX, 2}, {1, SIZE_MAX}, {UINT64_MAX - 1, SIZE_MAX}};
    for (const Case& c : cases) {
      EXPECT_EQ(-1, dump_read(o.d, c.off, buf, c.size)) << c.off;
      // The raw read checks as well: the Z3DS frame index ends at the logical size.
      EXPECT_EQ(-1, dump_read_range(o.d, c.off, buf, c.size)) << c.off;
      EXPECT_NE(nullptr, strstr(dump_last_error(), "past the game file's end"));
    }
    EXPECT_EQ(0, dump_read(o.d, 99999, buf, 1));
    EXPECT_EQ(plain[99999], buf[0]);
    EXPECT_EQ(0, dump_read(o.d, 100000, buf, 0));  // empty reads at the end succeed
    // A successful read empties the error text, so the refusals from the loop no longer show.
    EXPECT_STREQ("", dump_last_error());
    dump_close(o.d);
  }
}

TEST(DumpReader, FileShortenedAfterOpenReportsTheShortRead) {
  TempDir dir;
  std::string p = dir.put("shrinks.cci", Bytes(8192, 1));
  GameDump* d = dump_open(p.c_str());
  ASSERT_NE(nullptr, d);
  // The handle keeps the size it saw at open, 8192, so 4000 + 100 still passes the range check.
  // The shortage appears only in the file read itself, where 4096 - 4000 = 96 bytes arrive.
  ASSERT_EQ(0, truncate(p.c_str(), 4096));
  Bytes buf(100);
  EXPECT_EQ(-1, dump_read(d, 4000, buf.data(), 100));
  EXPECT_STREQ("the file ended after 96 of 100 bytes", dump_last_error());
  EXPECT_EQ(0, dump_read(d, 0, buf.data(), 100));  // the stream recovers
  dump_close(d);
}

// ---- Z3DS container checks ----

struct Damage {
  const char* name;
  // Edits a good container in place, and has to work with either table entry size.
  std::function<void(Bytes&)> apply;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Damage's namespace.
// Without it a parameter is printed as raw bytes.
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class Z3dsDamage : public testing::TestWithParam<Damage> {};

// 50000 bytes in frames of 8192 make seven frames, the last with 848 bytes. The checksums widen
// each table entry from 8 to 12 bytes, which moves the table's start.
Bytes good_z3ds(bool checksums) {
  return mkdump::z3ds_wrap(mkdump::pattern(50000, 9), 8192, checksums);
}

// Runs every damage on both table layouts. The open must give no handle and print exactly one
// line, whichever check refused the file.
TEST_P(Z3dsDamage, IsRefusedWithTheDamagedLine) {
  TempDir dir;
  for (bool checksums : {false, true}) {
    Bytes z = good_z3ds(checksums);
    GetParam().apply(z);
    std::string p = dir.put("bad.zcci", z);
    Opened o = open_capturing(p);
    EXPECT_EQ(nullptr, o.d) << GetParam().name;
    EXPECT_EQ("dump: " + p + " is a compressed game file (Z3DS) that cannot be read: damaged?\n",
              o.err);
    dump_close(o.d);
  }
}

// The descriptor byte sits five bytes from the end, and its top bit says that entries carry a
// checksum.
size_t entry_size(const Bytes& z) { return (z[z.size() - 5] & 0x80) ? 12 : 8; }
// Walks back from the end over the 9-byte footer and the entries. For seven frames without
// checksums that is 9 + 7 * 8 = 65 bytes. The count and descriptor are read from the current
// bytes, so call this before changing either.
size_t table_at(const Bytes& z) { return z.size() - 9 - rd32(z, z.size() - 9) * entry_size(z); }

// Footer offsets count from the end: the frame count at 9, the descriptor at 5, the magic in the
// last four bytes. A table entry starts with the compressed size, with the decompressed size 4
// bytes in; the 8 bytes before the table are the skippable frame's magic and size. The header's
// total is at byte 24.
INSTANTIATE_TEST_SUITE_P(
    Table, Z3dsDamage,
    testing::Values(
        Damage{"version", [](Bytes& z) { z[8] = 2; }},
        Damage{"footer magic", [](Bytes& z) { z[z.size() - 1] ^= 1; }},
        Damage{"descriptor bits", [](Bytes& z) { z[z.size() - 5] |= 0x04; }},
        Damage{"no frames", [](Bytes& z) { wr32(z, z.size() - 9, 0); }},
        Damage{"too many frames", [](Bytes& z) { wr32(z, z.size() - 9, 0x8000001); }},
        Damage{"more frames than the table",
               [](Bytes& z) { wr32(z, z.size() - 9, rd32(z, z.size() - 9) + 1); }},
        Damage{"skippable magic", [](Bytes& z) { z[table_at(z) - 8] ^= 1; }},
        Damage{"skippable size",
               [](Bytes& z) { wr32(z, table_at(z) - 4, rd32(z, table_at(z) - 4) + 1); }},
        Damage{"empty compressed frame", [](Bytes& z) { wr32(z, table_at(z), 0); }},
        Damage{"frame over 1 GiB", [](Bytes& z) { wr32(z, table_at(z) + 4, 0x40000001); }},
        Damage{"total differs from header", [](Bytes& z) { wr64(z, 24, 50001); }},
        Damage{"frames run into the table",
               [](Bytes& z) { wr32(z, table_at(z), rd32(z, table_at(z)) + 100000); }},
        Damage{"header sizes past the end", [](Bytes& z) { wr32(z, 12, 0x7FFFFFFF); }},
        Damage{"cut short", [](Bytes& z) { z.resize(20); }},
        Damage{"footer only", [](Bytes& z) { z.erase(z.begin() + 32, z.end() - 9); }}),
    [](const testing::TestParamInfo<Damage>& i) {
      std::string n = i.param.name;
      // GoogleTest takes only letters, digits and underscores in a test name, so "footer magic"
      // becomes footer_magic. Names must still differ after this. The cast matters because isalnum
      // is undefined for negative values.
      for (char& c : n) c = isalnum(uint8_t(c)) ? c : '_';
      return n;
    });

TEST(DumpReader, DamagedFrameContentFailsTheReadOnly) {
  TempDir dir;
  Bytes plain = mkdump::pattern(30000, 5);
  Bytes z = mkdump::z3ds_wrap(plain, 10000);
  // Frame 1's compressed bytes are garbage; frame 2 claims one byte too many.
  size_t t = table_at(z);
  // Frames start right after the 32-byte header, so frame 1 begins where frame 0's compressed size
  // ends.
  size_t f1 = 32 + rd32(z, t);
  for (size_t i = 0; i < 4; ++i) z[f1 + i] ^= 0x5A;  // not a zstd frame
  std::string p = dir.put("frame.zcci", z);
  GameDump* d = dump_open(p.c_str());
  ASSERT_NE(nullptr, d);
  Bytes buf(30000);
  EXPECT_EQ(0, dump_read(d, 0, buf.data(), 10000));
  // The open looked only at the table, so the bad frame shows up here. This range is exactly frame
  // 1; its neighbours must stay readable.
  EXPECT_EQ(-1, dump_read(d, 10000, buf.data(), 10000));
  EXPECT_NE(nullptr, strstr(dump_last_error(), "compressed frame 1 of 3 did not decompress: "))
      << dump_last_error();
  EXPECT_EQ(-1, dump_read(d, 10005, buf.data(), 10));  // through a cache entry as well
  EXPECT_NE(nullptr, strstr(dump_last_error(), "did not decompress"));
  EXPECT_EQ(0, dump_read(d, 20000, buf.data(), 10000));
  EXPECT_EQ(0, memcmp(buf.data(), plain.data() + 20000, 10000));
  dump_close(d);

  // A frame that decompresses to fewer bytes than the table says.
  std::vector<Bytes> frames = {Bytes(1000, 1), Bytes(1000, 2)};
  Bytes z2 = mkdump::z3ds_wrap_frames(frames);
  size_t t2 = table_at(z2);
  // Entries are 8 bytes here, so the decompressed sizes are at 4 and 12. As 1001 + 999 is still
  // 2000, the open accepts the table and each read has to notice the lie: frame 0 gives too
  // little, and frame 1 does not fit in 999 bytes.
  wr32(z2, t2 + 4, 1001);  // frame 0 claims 1001
  wr32(z2, t2 + 12, 999);  // frame 1 claims 999: the total still matches
  p = dir.put("short.zcci", z2);
  d = dump_open(p.c_str());
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(-1, dump_read(d, 0, buf.data(), 1001));
  EXPECT_STREQ("compressed frame 0 of 2 gave 1000 bytes, not 1001", dump_last_error());
  EXPECT_EQ(-1, dump_read(d, 1001, buf.data(), 999));
  EXPECT_NE(nullptr, strstr(dump_last_error(), "compressed frame 1 of 2 did not decompress: "));
  dump_close(d);
}

TEST(DumpReader, OpenPrintsTheSuccessLine) {
  TempDir dir;
  // 70000 bytes over 32768 need three frames, the count the printed line must show.
  Bytes z = mkdump::z3ds_wrap(Bytes(70000, 7), 32768);
  std::string p = dir.put("ok.zcci", z);
  Opened o = open_capturing(p);
  ASSERT_NE(nullptr, o.d);
  EXPECT_EQ("dump: compressed (Z3DS), 3 frames, " + std::to_string(z.size()) + " bytes as 70000\n",
            o.err);
  EXPECT_EQ(1, dump_is_compressed(o.d));
  EXPECT_EQ(70000u, dump_size(o.d));
  dump_close(o.d);
}

// ---- frame cache ----

struct CapacityCase {
  std::vector<size_t> frame_sizes;
  int capacity;
};

// The expected values follow 8 MiB divided by the largest frame, held between 1 and 16. Frames of
// 256 KiB would give 32 and are cut to 16; a 10 MiB frame would give 0 and is raised to 1.
TEST(DumpReader, CacheCapacityFollowsTheLargestFrame) {
  TempDir dir;
  const CapacityCase cases[] = {
      {{4u << 20, 4u << 20}, 2},
      {{256u << 10, 256u << 10}, 16},
      {{10u << 20, 1000}, 1},
      {{1u << 20, 5}, 8},
      {{8u << 20}, 1},
      {{(8u << 20) + 1}, 1},
      {{0, 0}, 1},  // nothing to cache: one entry
  };
  for (const CapacityCase& c : cases) {
    std::vector<Bytes> frames;
    for (size_t s : c.frame_sizes) frames.emplace_back(s, 0x33);
    std::string p = dir.put("cap.zcci", mkdump::z3ds_wrap_frames(frames, false, 1));
    Opened o = open_capturing(p);
    ASSERT_NE(nullptr, o.d) << o.err;
    DumpStats st;
    dump_get_stats(o.d, &st);
    EXPECT_EQ(c.capacity, st.cache_capacity) << c.frame_sizes[0];
    dump_close(o.d);
  }
}

TEST(DumpReader, SpanOfThreeFramesTakesTheMiddleOneDirectly) {
  TempDir dir;
  Bytes plain = mkdump::pattern(5 * 65536, 4);
  std::string p = dir.put("span.zcci", mkdump::z3ds_wrap(plain, 65536));
  GameDump* d = dump_open(p.c_str());
  ASSERT_NE(nullptr, d);
  Bytes buf(65536 + 2 * 1000);
  // Covers the last 1000 bytes of frame 1, all of frame 2 and the first 1000 of frame 3. The two
  // partly read frames go through the cache, while the whole one is decompressed straight into the
  // caller's buffer.
  ASSERT_EQ(0, dump_read(d, 2 * 65536 - 1000, buf.data(), buf.size()));
  EXPECT_EQ(0, memcmp(buf.data(), plain.data() + 2 * 65536 - 1000, buf.size()));
  DumpStats st;
  dump_get_stats(d, &st);
  EXPECT_EQ(1u, st.frames_direct);
  EXPECT_EQ(2u, st.frames_cached);
  EXPECT_EQ(2, st.cache_used);
  // A whole-frame read never fills the cache.
  ASSERT_EQ(0, dump_read(d, 4 * 65536, buf.data(), 65536));
  dump_get_stats(d, &st);
  EXPECT_EQ(2u, st.frames_direct);
  EXPECT_EQ(2, st.cache_used);
  dump_close(d);
}

TEST(DumpReader, SeventeenthFrameReplacesTheLeastRecentlyUsed) {
  TempDir dir;
  constexpr size_t kFrame = 4096;
  Bytes plain = mkdump::pattern(17 * kFrame, 6);
  std::string p = dir.put("lru.zcci", mkdump::z3ds_wrap(plain, kFrame));
  GameDump* d = dump_open(p.c_str());
  ASSERT_NE(nullptr, d);
  // Three bytes from inside a frame are a partial read, so each touch goes through the cache and
  // counts as either a hit or a decompression. A failed ASSERT leaves only this lambda, not the
  // test.
  auto touch = [&](int frame) {
    uint8_t b[3];
    ASSERT_EQ(0, dump_read(d, uint64_t(frame) * kFrame + 10, b, 3));
    ASSERT_EQ(0, memcmp(b, plain.data() + frame * kFrame + 10, 3));
  };
  DumpStats st;
  for (int f = 0; f < 16; ++f) touch(f);
  touch(0);  // frame 1 is now the least recently used
  dump_get_stats(d, &st);
  EXPECT_EQ(16, st.cache_capacity);
  EXPECT_EQ(16u, st.frames_cached);
  EXPECT_EQ(1u, st.cache_hits);
  touch(16);  // replaces frame 1
  touch(0);
  touch(2);
  // Frame 16 was the 17th decompression. Frames 0 and 2 were still held, which adds two hits to
  // the earlier one and leaves frame 3 as the oldest.
  dump_get_stats(d, &st);
  EXPECT_EQ(17u, st.frames_cached);
  EXPECT_EQ(3u, st.cache_hits);
  touch(1);  // gone: decompressed again, replacing frame 3
  touch(3);
  dump_get_stats(d, &st);
  EXPECT_EQ(19u, st.frames_cached);
  EXPECT_EQ(0u, st.frames_direct);
  dump_close(d);
}

// The plain and compressed forms of one dump give the same bytes for any range.
TEST(DumpReader, PlainAndCompressedFormsAgreeOnRandomRanges) {
  TempDir dir;
  mkdump::Recipe recipe;
  recipe.code = mkdump::pattern(300000, 1);
  recipe.romfs_level3 = mkdump::pattern(700000, 2);
  Bytes plain = build_or_die(recipe);
  std::string pp = dir.put("game.3ds", plain);
  GameDump* a = dump_open(pp.c_str());
  ASSERT_NE(nullptr, a);
  std::mt19937_64 rng(1234);
  // 3001 puts frame borders at odd offsets and is the only size run with checksums; 1 MiB frames
  // make most short reads partial.
  for (size_t frame : {size_t(3001), size_t(65536), size_t(1) << 20}) {
    std::string zp = dir.put("game.zcci", mkdump::z3ds_wrap(plain, frame, frame == 3001));
    testing::internal::CaptureStderr();
    GameDump* b = dump_open(zp.c_str());
    testing::internal::GetCapturedStderr();
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(dump_size(a), dump_size(b));
    const uint64_t size = dump_size(a);
    Bytes x, y;
    for (int i = 0; i < 4000; ++i) {
      uint64_t off, len;
      switch (i % 4) {
        case 0:
          len = rng() % 64;
          break;
        case 1:
          len = rng() % 8192;
          break;
        case 2:
          len = frame * (1 + rng() % 3);
          break;
        default:
          len = rng() % (size / 8);
          break;
      }
      // Up to three frames of 1 MiB can exceed the file. This must come before the offset is
      // drawn, or size - len would wrap.
      if (len > size) len = size;
      off = rng() % (size - len + 1);
      if (i % 16 == 5) off = (off / frame) * frame;  // frame-aligned starts
      if (off + len > size) off = size - len;
      // The two buffers start with different fills, so a byte that neither read wrote makes the
      // comparison fail.
      x.assign(len, 0xEE);
      y.assign(len, 0x11);
      ASSERT_EQ(0, dump_read(a, off, x.data(), len)) << dump_last_error();
      ASSERT_EQ(0, dump_read(b, off, y.data(), len)) << dump_last_error();
      ASSERT_TRUE(x == y) << "frame " << frame << " range " << off << "+" << len;
    }
    dump_close(b);
  }
  dump_close(a);
}

TEST(DumpReader, ConcurrentReadersAndPerThreadErrors) {
  TempDir dir;
  Bytes plain = mkdump::pattern(1 << 20, 8);
  std::string p = dir.put("mt.zcci", mkdump::z3ds_wrap(plain, 20000));
  testing::internal::CaptureStderr();
  GameDump* d = dump_open(p.c_str());
  testing::internal::GetCapturedStderr();
  ASSERT_NE(nullptr, d);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run;
    // everything else is shared by reference.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      Bytes buf(50000);
      // Thread t asks for t + 1 bytes at the end, so the four expected texts differ and one
      // leaking into another thread is noticed.
      std::string mine = std::to_string(t + 1) + " bytes at " + std::to_string(plain.size()) +
                         " are past the game file's end";
      for (int i = 0; i < 1500; ++i) {
        size_t len = rng() % 50000, off = rng() % (plain.size() - len);
        if (dump_read(d, off, buf.data(), len) != 0 ||
            memcmp(buf.data(), plain.data() + off, len) != 0) {
          ++bad;
        }
        // Each thread's failure text is its own, whatever the others do.
        if (dump_read(d, plain.size(), buf.data(), t + 1) != -1 || mine != dump_last_error()) ++bad;
      }
    });
  }
  // The threads use d, plain and bad by reference, so all must finish before the count is read and
  // the dump closed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, bad.load());
  dump_close(d);
}

// ---- NCSD / NCCH ----

struct NcchCase {
  const char* name;
  bool ncsd;
  uint32_t partition;
  // The header's own claim that the content is not encrypted. Either this or a matching ExHeader
  // hash is enough for a result of 1; only the row with neither expects 0.
  bool flag;
  bool hash_ok;
  uint64_t want_offset;
  int want_decrypted;
};

TEST(DumpReader, FindsTheNcchAndTellsDecryption) {
  TempDir dir;
  const NcchCase cases[] = {
      {"bare NCCH", false, 0, true, true, 0, 1},
      {"NCSD at 0x4000", true, 0x4000, true, true, 0x4000, 1},
      {"NCSD at 0x200", true, 0x200, true, true, 0x200, 1},
      {"flag without a matching hash", true, 0x4000, true, false, 0x4000, 1},
      {"no flag, hash matches", false, 0, false, true, 0, 1},
      {"no flag, hash differs", true, 0x4000, false, false, 0x4000, 0},
  };
  for (const NcchCase& c : cases) {
    mkdump::Recipe recipe;
    recipe.code = mkdump::pattern(5000, 1);
    recipe.ncsd = c.ncsd;
    recipe.ncsd_partition_offset = c.partition;
    recipe.no_crypto_flag = c.flag;
    recipe.exheader_hash_ok = c.hash_ok;
    std::string p = dir.put("n.3ds", build_or_die(recipe));
    GameDump* d = dump_open(p.c_str());
    ASSERT_NE(nullptr, d);
    uint8_t h[512];
    // 99 is no expected result, so an output the call leaves unset fails the comparisons.
    uint64_t off = 99;
    int dec = 99;
    ASSERT_EQ(0, dump_find_ncch(d, h, &off, &dec)) << c.name;
    EXPECT_EQ(c.want_offset, off) << c.name;
    EXPECT_EQ(c.want_decrypted, dec) << c.name;
    EXPECT_EQ(0, memcmp(h + 0x100, "NCCH", 4));
    EXPECT_EQ(0x00040000000A7200ull, dump_get_u64(h + 0x118));
    dump_close(d);
  }
}

TEST(DumpReader, NcchFailures) {
  TempDir dir;
  mkdump::Recipe recipe;
  recipe.code = mkdump::pattern(5000, 1);
  Bytes good = build_or_die(recipe);
  uint8_t h[512];
  uint64_t off;
  int dec;

  Bytes far = good;
  // The partition table counts in units of 512 bytes: 0x100000 * 512 = 536870912, the offset in
  // the message.
  wr32(far, 0x120, 0x100000);  // partition 0 past the end
  GameDump* d = dump_open(dir.put("far.3ds", far).c_str());
  EXPECT_EQ(-1, dump_find_ncch(d, h, &off, &dec));
  EXPECT_STREQ("512 bytes at 536870912 are past the game file's end", dump_last_error());
  dump_close(d);

  Bytes none = good;
  // The partition is at 0x4000 and its magic 0x100 further on. The empty text below separates "no
  // NCCH here" from a read that failed.
  none[0x4100] = 'X';  // no NCCH magic: a failure without a text
  d = dump_open(dir.put("none.3ds", none).c_str());
  EXPECT_EQ(-1, dump_find_ncch(d, h, &off, &dec));
  EXPECT_STREQ("", dump_last_error());
  dump_close(d);

  recipe.ncsd = false;
  // With the flag clear the answer depends on the ExHeader's hash, which needs 1024 bytes from 512
  // on, while the file is cut to 768.
  recipe.no_crypto_flag = false;
  Bytes cut = build_or_die(recipe);
  cut.resize(0x300);  // the ExHeader to check is cut off
  d = dump_open(dir.put("cut.cxi", cut).c_str());
  EXPECT_EQ(-1, dump_find_ncch(d, h, &off, &dec));
  EXPECT_STREQ("1024 bytes at 512 are past the game file's end", dump_last_error());
  dump_close(d);
}

TEST(DumpReader, RegionTables) {
  struct Row {
    uint64_t program;
    int region;
    const char* name;
  } rows[] = {{0x00040000000A7200ull, 0, "USA"},
              {0x00040000000A7100ull, 1, "Europe"},
              {0x00040000000A7300ull, 2, "Japan"}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.region, dump_region_of_program(r.program));
    EXPECT_EQ(r.program, dump_program_of_region(r.region));
    EXPECT_STREQ(r.name, dump_region_name(r.region));
  }
  for (int bad : {-1, 3, 1000}) {
    EXPECT_STREQ("?", dump_region_name(bad));
    // 0 stands for no program, and the reverse lookup below turns 0 into -1, so an unknown region
    // never maps back to a real one.
    EXPECT_EQ(0u, dump_program_of_region(bad));
  }
  EXPECT_EQ(-1, dump_region_of_program(0x00040000000A7000ull));
  EXPECT_EQ(-1, dump_region_of_program(0));
}

TEST(DumpReader, ClosingTheGameDumpClearsItsPointer) {
  TempDir dir;
  std::string p = dir.put("x.3ds", Bytes(600, 0));
  GameDump* a = dump_open(p.c_str());
  GameDump* b = dump_open(p.c_str());
  // Closing b must leave the global alone, since it points to another handle on the same file.
  // Closing a must reset it, or it would dangle.
  native_game_dump = a;
  dump_close(b);
  EXPECT_EQ(a, native_game_dump);
  dump_close(a);
  EXPECT_EQ(nullptr, native_game_dump);
}

}  // namespace
