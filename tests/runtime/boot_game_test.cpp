/*
 * Boots game dumps inside the test process with native_boot_game and checks the return code,
 * globals, guest memory and stderr text it leaves. Where a test makes its own dump, build_or_die
 * turns a recipe into an image and its layout; a case may change the recipe before that step or
 * the image bytes after it. Fakes stand in for the four functions the boot calls, and they share
 * g_fakes: a test sets their answers after SetUp and before the boot, then reads what they saw.
 * The last tests call the code decompressor directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"
#include "runtime/state_internal.h"
#include "tests/runtime/dump_test_util.h"
#include "tests/support/guest_elf.h"

using mkdump::Bytes;

namespace {

// One region as the boot reported it. The defaulted comparison lets a whole vector be checked at
// once, order included. In perm, bit 2 is the writable one: the data and stack regions carry 3,
// the code region 5.
struct RegionCall {
  uint32_t base, size, perm, state;
  bool operator==(const RegionCall&) const = default;
};

// What the fake neighbours saw and what they answer.
struct Fakes {
  std::vector<RegionCall> regions;
  Bytes mod_exheader;  // non-empty: replaces the ExHeader
  // Below zero the fake refuses the game, zero leaves the code alone, and above zero it installs
  // mod_code.
  int mod_code_result = 0;
  Bytes mod_code;  // with a positive result: the new code
  bool mod_code_oversize = false;
  uint32_t mod_code_limit = 0;
  bool mod_room_zero = false;  // the buffer's bytes after the code, up to the limit
  int layered_result = 0;
  int layered_calls = 0;
  std::string layered_path;
  uint64_t layered_offset = 0, layered_size = 0;
  bool layered_saw_dump = false;
} g_fakes;

void fake_add_region(uint32_t base, uint32_t size, uint32_t perm, uint32_t state) {
  g_fakes.regions.push_back({base, size, perm, state});
}
int fake_mod_exheader(uint8_t* buf, uint32_t) {
  if (g_fakes.mod_exheader.empty()) return 0;
  // The length is fixed, so a test that sets mod_exheader must give at least 2048 bytes. A return
  // of 1 tells the boot that the buffer was replaced, 0 that it was left alone.
  memcpy(buf, g_fakes.mod_exheader.data(), 2048);
  return 1;
}
int fake_mod_code(uint8_t** code, uint32_t* size, uint32_t limit) {
  g_fakes.mod_code_limit = limit;
  // The room is checked before the early return and before realloc, so the answer describes the
  // buffer as the boot handed it over, even when no mod is active.
  g_fakes.mod_room_zero = std::all_of(*code + *size, *code + limit, [](uint8_t b) { return b == 0; });
  if (g_fakes.mod_code_result <= 0) return g_fakes.mod_code_result;
  uint32_t n = uint32_t(g_fakes.mod_code.size());
  // One byte more than allowed, to see that the boot checks the size it gets back. Only the bytes
  // mod_code really has are copied below.
  if (g_fakes.mod_code_oversize) n = limit + 1;
  *code = static_cast<uint8_t*>(realloc(*code, n));
  memcpy(*code, g_fakes.mod_code.data(), std::min<size_t>(n, g_fakes.mod_code.size()));
  *size = n;
  return 1;
}
int fake_layered(const char* path, uint64_t off, uint64_t size) {
  ++g_fakes.layered_calls;
  g_fakes.layered_path = path;
  g_fakes.layered_offset = off;
  g_fakes.layered_size = size;
  // The game's RomFS is readable through the dump while the layers are built.
  uint8_t magic[4] = {};
  // The null test must come first, as dump_read needs an open dump. The images built here have the
  // IVFC header 0x1000 bytes before level 3, so its magic is found by stepping back from the
  // offset the boot passed in.
  g_fakes.layered_saw_dump = native_game_dump != nullptr &&
                             dump_read(native_game_dump, off - 0x1000, magic, 4) == 0 &&
                             memcmp(magic, "IVFC", 4) == 0;
  return g_fakes.layered_result;
}

struct Boot {
  int rc;
  std::string err;
};

class BootGame : public testing::Test {
 protected:
  // Runs once for each suite, not for each test, so guest memory keeps its old contents from one
  // test to the next. BootFailure inherits this and runs it again, so the reservation has to
  // succeed when repeated in one process.
  static void SetUpTestSuite() { ASSERT_EQ(0, native_reserve_guest_memory()); }
  void SetUp() override {
    // Drops the answers and records of the previous boot. Tests that boot several times call SetUp
    // and TearDown by hand around each boot, so answers set before SetUp would be lost.
    g_fakes = Fakes{};
    boot_neighbours = {fake_add_region, fake_mod_exheader, fake_mod_code, fake_layered};
    native_game_region.store(0);
  }
  void TearDown() override {
    dump_close(native_game_dump);
    // Both code copies are heap blocks owned by native_code_info. Clearing the struct afterwards
    // leaves null pointers, which free accepts, so the extra TearDown that GoogleTest runs after a
    // hand-called one does not free them twice.
    free(native_code_info.changed);
    free(native_code_info.before);
    native_code_info = NativeCodeInfo{};
    boot_restore_neighbours();
  }
  Boot boot(const std::string& path) {
    testing::internal::CaptureStderr();
    // The result is stored first so that the capture ends only after the boot has printed
    // everything. Without the matching GetCapturedStderr call, the next capture would abort.
    int rc = native_boot_game(path.c_str());
    return {rc, testing::internal::GetCapturedStderr()};
  }
  static mkdump::Recipe base_spec() {
    mkdump::Recipe s;
    s.code = mkdump::pattern(200000, 1);
    s.romfs_level3 = mkdump::pattern(30000, 2);
    return s;
  }
  TempDir dir_;
};

// Shorthand for the host pointer behind a guest address, used to compare what was loaded with the
// recipe.
uint8_t* guest(uint32_t a) { return guest_ptr(a); }

std::string hex64(uint64_t v) {
  // Sixteen hex digits and the closing zero, leading zeros kept, the way the boot prints the code
  // hash.
  char b[17];
  snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

struct Form {
  const char* name;
  bool ncsd, compress_code, z3ds, checksums;
};

TEST_F(BootGame, BootsEveryForm) {
  const Form forms[] = {
      {"NCSD, plain code", true, false, false, false},
      {"bare NCCH, compressed code", false, true, false, false},
      {"Z3DS NCSD, compressed code", true, true, true, false},
      {"Z3DS bare NCCH with checksums", false, false, true, true},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    // The cases share one fixture object, so each starts from clean fakes by hand. An ASSERT that
    // leaves the loop early skips the TearDown at its end, but GoogleTest still runs its own.
    SetUp();
    mkdump::Recipe recipe = base_spec();
    recipe.ncsd = f.ncsd;
    recipe.compress_code = f.compress_code;
    recipe.text_bytes = 150000;
    mkdump::Layout lay;
    Bytes image = build_or_die(recipe, &lay);
    std::string path =
        dir_.put("game.3ds", f.z3ds ? mkdump::z3ds_wrap(image, 65536, f.checksums) : image);
    // Clears 262144 bytes, more than the 200000 of code, so that the comparison after the boot
    // cannot pass on code left there by the form before.
    memset(guest(0x00100000), 0, 0x40000);

    Boot b = boot(path);
    ASSERT_EQ(0, b.rc) << b.err;
    ASSERT_NE(nullptr, native_game_dump);
    EXPECT_EQ(f.z3ds ? 1 : 0, dump_is_compressed(native_game_dump));
    EXPECT_EQ(0, memcmp(guest(0x00100000), recipe.code.data(), recipe.code.size()));
    EXPECT_EQ(0x00100000u, native_code_start);
    // 200000 bytes of code need 49 pages: 48 hold 196608, 49 hold 200704. The end is therefore
    // 0x00131000, rounded up to a page and not the last byte of code.
    EXPECT_EQ(0x00100000u + 49 * 4096, native_code_end);
    EXPECT_EQ(0x30, native_main_priority);
    // The regions must come in this order: code, one read-only page, two writable pages, then the
    // stack, which ends at 0x10000000. A change of order fails the test just as a wrong size does.
    const std::vector<RegionCall> want = {
        {0x00100000, 49 * 4096, 5, 4},
        {0x00100000 + 49 * 4096, 4096, 1, 4},
        {0x00100000 + 50 * 4096, 2 * 4096, 3, 5},
        {0x10000000 - 0x4000, 0x4000, 3, 5},
    };
    EXPECT_EQ(want, g_fakes.regions);

    uint8_t digest[32];
    // The digest covers only the first 150000 bytes, the recipe's text_bytes, while
    // native_code_hash below covers all 200000. The two are not interchangeable.
    sha256_buffer(recipe.code.data(), 150000, digest);
    EXPECT_EQ(0, memcmp(digest, native_code_info.sha256, 32));
    EXPECT_EQ(nullptr, native_code_info.changed);
    EXPECT_EQ(boot_code_hash(recipe.code.data(), recipe.code.size()), native_code_hash);

    // The layout describes the image before any Z3DS wrapping, so this also shows that offsets
    // into a compressed dump count unpacked bytes. Reading level 3 back through the dump then
    // proves that offset and size belong together.
    EXPECT_EQ(lay.level3, native_romfs_offset);
    EXPECT_EQ(recipe.romfs_level3.size(), native_romfs_size);
    Bytes romfs(native_romfs_size);
    ASSERT_EQ(0, dump_read(native_game_dump, native_romfs_offset, romfs.data(), romfs.size()));
    EXPECT_TRUE(romfs == recipe.romfs_level3);
    EXPECT_STREQ(path.c_str(), native_dump_path);
    EXPECT_EQ(1, g_fakes.layered_calls);
    EXPECT_EQ(path, g_fakes.layered_path);
    EXPECT_EQ(native_romfs_offset, g_fakes.layered_offset);
    EXPECT_EQ(native_romfs_size, g_fakes.layered_size);
    EXPECT_TRUE(g_fakes.layered_saw_dump);

    EXPECT_NE(std::string::npos,
              b.err.find("native: .code 200000 bytes at 00100000, main thread priority 48\n"));
    EXPECT_NE(
        std::string::npos,
        b.err.find(
            "game: CTR-P-AQME (USA), program 00040000000a7200, remaster version 0, its code " +
            hex64(native_code_hash) + ", from game.3ds\n"))
        << b.err;
    EXPECT_NE(std::string::npos, b.err.find("game: its file is on "));
    char line[128];
    snprintf(line, sizeof line, "native: RomFS level 3 at %llx, %llu bytes\n",
             (unsigned long long)lay.level3, (unsigned long long)recipe.romfs_level3.size());
    EXPECT_NE(std::string::npos, b.err.find(line));
    // The recipe's default program is one the boot knows, so no form may bring up the warning
    // about another game.
    EXPECT_EQ(std::string::npos, b.err.find("warning"));
    TearDown();
  }
}

// ---- the test titles ----

// Whether the ranges hold every byte of [address, address + size).
bool held(std::vector<StateRange> ranges, uint32_t address, uint32_t size) {
  // The ranges come by value because they are sorted here. Sorting lets one pass join neighbours:
  // to hold 0x1800 to 0x2800 with ranges 0x1000 to 0x2000 and 0x2000 to 0x3000, at moves from
  // 0x1800 to 0x2000 to 0x3000 and passes the end.
  std::sort(ranges.begin(), ranges.end(),
            [](const StateRange& a, const StateRange& b) { return a.address < b.address; });
  uint64_t at = address;
  // 64-bit, so that a block ending at the very top of the 32-bit space does not wrap round to
  // zero.
  const uint64_t end = uint64_t(address) + size;
  for (const StateRange& r : ranges) {
    // The ranges are sorted, so once one starts above at, no later one can fill the gap.
    if (r.address > at) break;
    // The maximum keeps at in place when a range ends below it, as one does that lies wholly
    // before the block or inside an earlier range.
    at = std::max(at, uint64_t(r.address) + r.length);
    if (at >= end) return true;
  }
  return at >= end;
}

// Each test title keeps its variables (.data, .bss) where a console game has
// them: in the writable data segment its dump declares, not in the code pages,
// which a quick save leaves out. A variable there keeps, across a load, the
// value it had before the load: the draw title's record of the interrupts it
// has taken from the queue stayed as the running game had it, without one the
// loaded queue no longer held, and the title waited for that one for good.
TEST_F(BootGame, TestTitlesKeepTheirVariablesInTheMemoryAQuickSaveHolds) {
  namespace fs = std::filesystem;
  int titles = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(QM_BUILD_DIR "/guest")) {
    const std::string stem = e.path().stem().string();
    // Only ELF files whose name starts with e2e_ are titles, and the rest of the name is the
    // title's: e2e_draw.elf would give draw.
    if (e.path().extension() != ".elf" || stem.rfind("e2e_", 0) != 0) continue;
    const std::string name = stem.substr(4);
    SCOPED_TRACE(name);
    std::string dump;
    for (const fs::directory_entry& d : fs::directory_iterator(QM_BUILD_DIR "/e2e")) {
      const std::string ext = d.path().extension().string();
      // The dump is known by its stem alone, as its extension may differ between titles. Headers
      // and object files of the same name lie in that folder too and must be passed over.
      if (d.path().stem() == name && ext != ".h" && ext != ".o") dump = d.path().string();
    }
    ASSERT_FALSE(dump.empty()) << "no dump of the title";
    const qmtest::GuestElf elf = qmtest::read_guest_elf(e.path().string());
    ASSERT_TRUE(elf.ok);
    SetUp();
    Boot b = boot(dump);
    ASSERT_EQ(0, b.rc) << b.err;
    // Sized to the maximum first, because state_add_memory_range writes into the array and counts
    // in count. It is cut to the real count afterwards, so that held sees no unused entries.
    std::vector<StateRange> ranges(STATE_MAX_RANGES);
    int count = 0;
    for (const RegionCall& r : g_fakes.regions) {
      // Keeps the regions with the writable bit: the data segment and the stack pass with 3, code
      // with 5 and read-only data with 1 do not.
      if (r.perm & 2) state_add_memory_range(ranges.data(), &count, r.base, r.size);
    }
    ranges.resize(size_t(count));
    for (const qmtest::GuestElfSection& s : elf.sections) {
      const uint32_t writable = qmtest::kElfWrite | qmtest::kElfAlloc;
      // Both flags are needed: a section without Alloc takes no memory at run time, and one
      // without Write holds no variables. Empty sections have no byte to look for.
      if ((s.flags & writable) != writable || s.size == 0) continue;
      EXPECT_TRUE(held(ranges, s.address, s.size))
          << s.name << " at " << std::hex << s.address << ", " << s.size
          << " bytes; the code ends at " << native_code_end;
    }
    TearDown();
    ++titles;
  }
  // Without a lower bound, a folder with no titles in it would let the test pass having checked
  // nothing.
  EXPECT_GE(titles, 10);
}

// ---- failures ----

struct Failure {
  const char* name;
  std::function<void(mkdump::Recipe&)> recipe;                   // changes to the parts
  std::function<void(Bytes&, const mkdump::Layout&)> bytes;  // changes to the image
  const char* message;                                       // a line the boot prints
};

// GoogleTest finds this by argument lookup and shows the case's name, where it would otherwise
// print the struct's raw bytes.
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class BootFailure : public BootGame, public testing::WithParamInterface<Failure> {};

void put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
void compress(mkdump::Recipe& s) { s.compress_code = true; }
// Rewrites the compressed footer: h, c, e (~0u keeps a field).
std::function<void(Bytes&, const mkdump::Layout&)> footer(uint32_t h, uint32_t c, uint32_t e) {
  return [=](Bytes& b, const mkdump::Layout& l) {
    // The footer is the last 8 bytes of the stored code: first a word with h in the top 8 bits and
    // c in the low 24, then e. With h and c both 0x40 the word becomes 0x40000040.
    size_t at = l.code + l.code_stored_size - 8;
    uint32_t w = get32(b, at);
    uint32_t nh = h == ~0u ? w >> 24 : h, nc = c == ~0u ? (w & 0xFFFFFF) : c;
    put32(b, at, nh << 24 | nc);
    if (e != ~0u) put32(b, at + 4, e);
  };
}

TEST_P(BootFailure, IsRefusedWithItsMessage) {
  const Failure& f = GetParam();
  mkdump::Recipe recipe = base_spec();
  if (f.recipe) f.recipe(recipe);
  mkdump::Layout lay;
  Bytes image = build_or_die(recipe, &lay);
  if (f.bytes) f.bytes(image, lay);
  std::string path = dir_.put("bad.3ds", image);
  // This case has no bad bytes to offer, so it is picked out by name and given a path where
  // nothing was written.
  if (std::string(f.name) == "missing file") path = dir_.file("absent.3ds");
  Boot b = boot(path);
  EXPECT_NE(0, b.rc);
  // Some cases fail long after the dump was opened, for instance at its RomFS. A refused boot must
  // still leave no dump behind in the global.
  EXPECT_EQ(nullptr, native_game_dump);
  std::string want = f.message;
  size_t p = want.find("%s");
  if (p != std::string::npos) want.replace(p, 2, path);
  EXPECT_NE(std::string::npos, b.err.find(want)) << b.err;
}

const char* kDamaged = "native: %s is damaged or truncated\n";
const char* kLayout = "native: the ExHeader's memory regions do not fit the guest address space\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BootFailure,
    testing::Values(
        Failure{"missing file", nullptr, nullptr, "native: cannot open %s\n"},
        Failure{"not a dump", nullptr,
                [](Bytes& b, const mkdump::Layout&) { b.assign(4096, 0x42); },
                "native: %s is not a 3DS game dump, or cannot be read\n"},
        Failure{"damaged Z3DS", nullptr,
                [](Bytes& b, const mkdump::Layout&) {
                  // The wrapping comes first, so that the flipped byte damages the Z3DS container
                  // and not the image inside it.
                  b = mkdump::z3ds_wrap(b, 65536);
                  b[b.size() - 1] ^= 0xFF;
                },
                "native: cannot open %s\n"},
        Failure{"encrypted",
                [](mkdump::Recipe& s) { s.no_crypto_flag = false, s.exheader_hash_ok = false; },
                nullptr, "native: the dump is encrypted; decrypt it first\n"},
        Failure{"ExHeader cut off", [](mkdump::Recipe& s) { s.ncsd = false; },
                [](Bytes& b, const mkdump::Layout&) { b.resize(0x600); }, kDamaged},
        Failure{"no .code",
                [](mkdump::Recipe& s) {
                  s.omit_code = true;
                  s.exefs_before.push_back({"icon", Bytes(100, 1)});
                },
                nullptr, "native: no .code in the ExeFS\n"},
        Failure{".code cut short", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { b.resize(l.code + 1000); }, kDamaged},
        Failure{".code over 32 MiB", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.exefs + 12, 0x2000001); },
                kDamaged},
        Failure{"compressed, footer h not below c", compress, footer(0x40, 0x40, ~0u), kDamaged},
        Failure{"compressed, footer h below 8", compress, footer(4, ~0u, ~0u), kDamaged},
        Failure{"compressed, c past the file", compress, footer(~0u, 0xFFFFFF, ~0u), kDamaged},
        Failure{"compressed, grows past 32 MiB", compress, footer(~0u, ~0u, 0x2000000), kDamaged},
        Failure{"compressed, e too small", compress, footer(~0u, ~0u, 0), kDamaged},
        Failure{"compressed, 7 bytes",
                [](mkdump::Recipe& s) {
                  s.compress_code = true;
                  // The extra file moves .code to the second ExeFS entry, whose size is then at 16
                  // + 12. Seven bytes are too few for the 8-byte footer.
                  s.exefs_before.push_back({"icon", Bytes(100, 1)});
                },
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.exefs + 16 + 12, 7); },
                kDamaged},
        Failure{"no IVFC", [](mkdump::Recipe& s) { s.omit_ivfc = true; }, nullptr,
                "native: no RomFS in the dump\n"},
        Failure{"RomFS past the end", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { b.resize(l.romfs + 50); },
                "native: no RomFS in the dump\n"},
        Failure{"level 3 longer than the file", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.romfs + 0x44, uint32_t(b.size())); }, kDamaged},
        Failure{"level 3 cut short", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { b.resize(l.level3 + 100); }, kDamaged},
        Failure{"level 3 after the end", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.romfs + 0x08, uint32_t(b.size())); }, kDamaged},
        Failure{"IVFC block shift of 64", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.romfs + 0x4C, 64); }, kDamaged},
        Failure{"IVFC block shift of 200", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.romfs + 0x4C, 200); }, kDamaged},
        Failure{"level 3 at 2^63", nullptr,
                [](Bytes& b, const mkdump::Layout& l) { put32(b, l.romfs + 0x4C, 63); }, kDamaged},
        Failure{"level 3 one byte past the end", nullptr,
                [](Bytes& b, const mkdump::Layout& l) {
                  // The smallest size that is too large: for an image of 1000 bytes with level 3
                  // at 900, 100 would fit and this writes 101.
                  uint64_t size = b.size() - l.level3 + 1;
                  memcpy(&b[l.romfs + 0x44], &size, 8);
                },
                kDamaged},
        Failure{"text at the top of the space", [](mkdump::Recipe& s) { s.text_addr = 0xFFFE0000; },
                nullptr, kLayout},
        Failure{"code longer than the space above its text",
                [](mkdump::Recipe& s) {
                  // 131072 bytes remain above this address. The single declared page fits there
                  // but the 200000 bytes of code do not, so the real code size has to be checked
                  // as well as the page count. The other two segments move low to keep them from
                  // failing first.
                  s.text_addr = 0xFFFE0000;
                  s.text_pages = 1;
                  s.rodata_addr = 0x00100000;
                  s.data_addr = 0x00200000;
                },
                nullptr, kLayout},
        Failure{"stack larger than its base", [](mkdump::Recipe& s) { s.stack_size = 0x10000001; },
                nullptr, kLayout},
        Failure{"data pages overflow", [](mkdump::Recipe& s) { s.data_pages = 0xFFFFFFFF; }, nullptr,
                kLayout},
        Failure{"text pages overflow", [](mkdump::Recipe& s) { s.text_pages = 0x100000; }, nullptr,
                kLayout}),
    [](const testing::TestParamInfo<Failure>& i) {
      std::string n = i.param.name;
      // Test names may hold only letters, digits and underscores, and must differ after this
      // change too. The cast is there because isalnum is undefined for negative values.
      for (char& c : n) c = isalnum(uint8_t(c)) ? c : '_';
      return n;
    });

TEST_F(BootGame, NeighbourFailures) {
  std::string path = dir_.put("game.3ds", build_or_die(base_spec()));
  struct Case {
    const char* name;
    std::function<void()> set;
    const char* message;
  } cases[] = {
      {"mod code refused", [] { g_fakes.mod_code_result = -1; },
       "native: a game mod's code patch does not fit this game\n"},
      {"mod code past its limit",
       [] {
         g_fakes.mod_code_result = 1;
         g_fakes.mod_code = Bytes(10, 1);
         g_fakes.mod_code_oversize = true;
       },
       "native: a game mod's code patch does not fit this game\n"},
      {"hostile mod ExHeader",
       [] {
         // A mod's ExHeader must pass the same layout check as the dump's own: from 0xFFFFF000
         // only one page is left.
         mkdump::Recipe s = base_spec();
         s.text_addr = 0xFFFFF000;
         g_fakes.mod_exheader = mkdump::build_exheader(s);
       },
       kLayout},
      {"layered RomFS fails", [] { g_fakes.layered_result = -1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to follow SetUp, which resets g_fakes.
    c.set();
    Boot b = boot(path);
    EXPECT_NE(0, b.rc);
    EXPECT_EQ(nullptr, native_game_dump);
    EXPECT_EQ(nullptr, native_code_info.changed);
    // For the layered RomFS the message is empty and is found in any text, so that case rests on
    // the return code and the null globals.
    EXPECT_NE(std::string::npos, b.err.find(c.message)) << b.err;
    TearDown();
  }
}

// ---- size limit, warnings and game mods ----

TEST_F(BootGame, CodeOfExactly32MiBIsReadOneMoreIsNot) {
  mkdump::Recipe recipe = base_spec();
  recipe.code = Bytes(0x2000000, 0xA5);
  // A different last byte shows that the copy reached the very end and did not stop one short.
  recipe.code[0x1FFFFFF] = 0x5A;
  std::string path = dir_.put("big.3ds", build_or_die(recipe));
  Boot b = boot(path);
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_EQ(0x5A, *guest(0x00100000 + 0x1FFFFFF));
  EXPECT_EQ(0x2000000u, g_fakes.mod_code_limit);  // code + BSS, held to the buffer
  // Closes the first dump before the same file name is written again with one more byte of code.
  TearDown();
  SetUp();

  recipe.code.push_back(1);
  path = dir_.put("big.3ds", build_or_die(recipe));
  b = boot(path);
  EXPECT_NE(0, b.rc);
  EXPECT_NE(std::string::npos, b.err.find("native: " + path + " is damaged or truncated\n"));
}

TEST_F(BootGame, WarningsLetTheBootGoOn) {
  mkdump::Recipe recipe = base_spec();
  recipe.no_crypto_flag = false;  // but the ExHeader matches its hash
  recipe.program_id = 0x00040000000A7100ull;
  Boot b = boot(dir_.put("eu.3ds", build_or_die(recipe)));
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_NE(
      std::string::npos,
      b.err.find("native: the dump is decrypted, though its NCCH header still says it is encrypted "
                 "(its ExHeader matches the header's hash)\n"));
  // SetUp had set the region to 0, so the 1 comes from the program number in the dump.
  EXPECT_EQ(1, native_game_region.load());
  TearDown();
  SetUp();

  recipe = base_spec();
  recipe.program_id = 0x0004000000123400ull;
  recipe.product_code = "CTR-P-XY\x01K";  // odd bytes shown as '?', 10th character K
  // Set after SetUp, which stores 0. An unknown program must leave this value alone.
  native_game_region.store(2);
  b = boot(dir_.put("other.cci", build_or_die(recipe)));
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_NE(std::string::npos,
            b.err.find(
                "native: warning: program 0004000000123400 is not Brambleton (USA, revision 1)\n"));
  EXPECT_EQ(2, native_game_region.load());
  EXPECT_NE(std::string::npos, b.err.find("game: CTR-P-XY?K (Korea), program 0004000000123400"));
  TearDown();
  SetUp();

  recipe.product_code = "";
  b = boot(dir_.put("noname.cxi", build_or_die(recipe)));
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_NE(std::string::npos, b.err.find("game: ? (?), program"));
}

TEST_F(BootGame, ModExheaderMovesTheCodeButNotTheDigestLength) {
  mkdump::Recipe recipe = base_spec();
  recipe.text_bytes = 120000;
  mkdump::Recipe mod = recipe;
  mod.text_addr = 0x00300000;
  // Far shorter than the dump's 120000, so the digest below would differ if its length came from
  // the mod's ExHeader.
  mod.text_bytes = 100;
  mod.priority = 0x18;
  mod.stack_size = 0x8000;
  g_fakes.mod_exheader = mkdump::build_exheader(mod);
  Boot b = boot(dir_.put("game.3ds", build_or_die(recipe)));
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_EQ(0x18, native_main_priority);
  EXPECT_EQ(0x00300000u, native_code_start);
  EXPECT_EQ(0, memcmp(guest(0x00300000), recipe.code.data(), recipe.code.size()));
  ASSERT_EQ(4u, g_fakes.regions.size());
  EXPECT_EQ(0x00300000u, g_fakes.regions[0].base);
  EXPECT_EQ((RegionCall{0x10000000 - 0x8000, 0x8000, 3, 5}), g_fakes.regions[3]);
  uint8_t digest[32];
  sha256_buffer(recipe.code.data(), 120000, digest);
  EXPECT_EQ(0, memcmp(digest, native_code_info.sha256, 32));
}

TEST_F(BootGame, ModCodeKeepsBothCopies) {
  mkdump::Recipe recipe = base_spec();
  g_fakes.mod_code_result = 1;
  // 203000 bytes: longer than the 200000 of the dump, yet within the limit of 204096, so the
  // patched code grows into the room kept for BSS.
  g_fakes.mod_code = mkdump::pattern(recipe.code.size() + 3000, 77);
  Boot b = boot(dir_.put("game.3ds", build_or_die(recipe)));
  ASSERT_EQ(0, b.rc) << b.err;
  EXPECT_EQ(recipe.code.size() + 4096, g_fakes.mod_code_limit);  // code + BSS rounded up
  EXPECT_TRUE(g_fakes.mod_room_zero);
  EXPECT_EQ(0x00100000u, native_code_info.base);
  // The copy before the patch keeps its own size; the two lengths differ and must not be mixed up
  // when the copies are compared.
  ASSERT_EQ(recipe.code.size(), native_code_info.before_size);
  EXPECT_EQ(0, memcmp(native_code_info.before, recipe.code.data(), recipe.code.size()));
  ASSERT_EQ(g_fakes.mod_code.size(), native_code_info.changed_size);
  EXPECT_EQ(0, memcmp(native_code_info.changed, g_fakes.mod_code.data(), g_fakes.mod_code.size()));
  EXPECT_EQ(0, memcmp(guest(0x00100000), g_fakes.mod_code.data(), g_fakes.mod_code.size()));
  EXPECT_EQ(boot_code_hash(g_fakes.mod_code.data(), g_fakes.mod_code.size()), native_code_hash);
  uint8_t digest[32];  // the digest is of the dump's own code
  sha256_buffer(recipe.code.data(), recipe.code.size(), digest);
  EXPECT_EQ(0, memcmp(digest, native_code_info.sha256, 32));
  EXPECT_NE(std::string::npos, b.err.find(" (changed by a game mod), from game.3ds\n"));
}

// ---- the backward LZ of ExeFS code ----

TEST(BootCodeLz, RoundTrips) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "branch to " + std::to_string(i % 37) + ";";
  // Noise at the top is decoded first; noise at the bottom stays stored as it is.
  Bytes noise_over_zeros(70000, 0), zeros_over_noise(70000, 0);
  std::mt19937 rng(3);
  for (size_t i = 40000; i < 70000; ++i) noise_over_zeros[i] = uint8_t(rng());
  for (size_t i = 0; i < 30000; ++i) zeros_over_noise[i] = uint8_t(rng());
  struct Case {
    const char* name;
    Bytes data;
    uint32_t footer;
  } cases[] = {
      {"pattern", mkdump::pattern(100000, 1), 8},
      {"pattern, footer 0x0C", mkdump::pattern(100000, 2), 0x0C},
      {"zeros", Bytes(50000, 0), 8},
      {"text", Bytes(text.begin(), text.end()), 11},
      {"noise over zeros", noise_over_zeros, 8},
      {"zeros over noise", zeros_over_noise, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stored;
    ASSERT_TRUE(mkdump::lz_encode_backward(c.data, c.footer, &stored));
    uint32_t n = uint32_t(stored.size());
    // The footer read back from the end of the stored bytes. The unpacked size is n + e, so e is
    // what the data grows by, and comp counts the compressed bytes at the end, footer included.
    uint32_t h = get32(stored, n - 8) >> 24, comp = get32(stored, n - 8) & 0xFFFFFF,
             e = get32(stored, n - 4);
    EXPECT_EQ(c.footer, h);
    EXPECT_EQ(c.data.size(), size_t(n) + e);
    // The decoder works in place: the stored bytes sit at the start of a buffer that already has
    // the full unpacked size, and the output is filled from the top down.
    Bytes buf(c.data.size());
    memcpy(buf.data(), stored.data(), n);
    uint32_t size = n;
    ASSERT_EQ(0, boot_decompress_code(buf.data(), &size, uint32_t(buf.size())));
    EXPECT_EQ(c.data.size(), size);
    EXPECT_TRUE(buf == c.data);
    // The bytes below the compressed part are kept as they are.
    EXPECT_EQ(0, memcmp(buf.data(), stored.data(), n - comp));
  }
}

// Random damage to a valid stream is refused or decoded, never read or
// written outside the buffer (the sanitizer build checks the "never").
TEST(BootCodeLz, RandomDamageStaysInsideTheBuffer) {
  Bytes stored;
  Bytes data = mkdump::pattern(20000, 5);
  ASSERT_TRUE(mkdump::lz_encode_backward(data, 8, &stored));
  std::mt19937 rng(99);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes s = stored;
    int hits = 1 + rng() % 4;
    for (int k = 0; k < hits; ++k) {
      // About one hit in three is aimed at the 8 footer bytes. Spread evenly they would seldom be
      // struck, and the sizes in them steer the decoder. The fixed seed makes a failure
      // repeatable.
      size_t at = rng() % 3 == 0 ? s.size() - 1 - rng() % 8 : rng() % s.size();
      s[at] = uint8_t(rng());
    }
    uint32_t cap = uint32_t(data.size()) + rng() % 64;
    // No spare bytes, so that a sanitizer notices a single byte too far. The room is never below
    // the true unpacked size, as the extra is 0 to 63.
    Bytes buf(cap);  // exactly the room given
    memcpy(buf.data(), s.data(), s.size());
    uint32_t size = uint32_t(s.size());
    int rc = boot_decompress_code(buf.data(), &size, cap);
    if (rc != 0)
      ++refused;
    else
      EXPECT_LE(size, cap);
  }
  // Damage to plain data bytes may still decode, so no exact count is expected, only that some
  // streams were refused.
  EXPECT_GT(refused, 0);
  uint32_t size = 7;
  Bytes tiny(7, 0);
  EXPECT_EQ(-1, boot_decompress_code(tiny.data(), &size, 7));
}

}  // namespace
