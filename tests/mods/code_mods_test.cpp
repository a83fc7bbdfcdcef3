// Code and ExHeader mods over mod folders made per test: which file wins, the
// order patches apply in, the sizes handed back, and a boot buffer left
// exactly as it was whenever the answer is 0 or -1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numeric>

#include "mods/patches_internal.h"
#include "tests/mods/patch_builder.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::BpsWriter;
using qmtest::Bytes;
using qmtest::bytes_of;
using qmtest::IpsWriter;

constexpr uint32_t kCode = 64;
constexpr uint32_t kCarried = kCode + 32;  // the code and its room

class CodeMods : public testing::Test {
 public:
  // A mod root, ending in "/" as the mod list gives it.
  std::string mod(const std::string& name) { return dir_.path() + "/" + name + "/"; }
  void put(const std::string& root, const std::string& rel, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root + rel).parent_path());
    qmtest::write_file(root + rel, std::string(bytes.begin(), bytes.end()));
  }
  void folder(const std::string& root, const std::string& rel) {
    std::filesystem::create_directories(root + rel);
  }

  // The boot's buffer: the game's code, then room that is not zero.
  void SetUp() override {
    code_ = static_cast<uint8_t*>(malloc(kCarried));
    std::iota(code_, code_ + kCode, uint8_t(1));
    memset(code_ + kCode, 0xEE, kCarried - kCode);
    before_.assign(code_, code_ + kCarried);
  }
  void TearDown() override { free(code_); }

  int load(const std::vector<std::string>& roots, uint32_t max_size = kCarried) {
    pointer_in_ = code_;
    testing::internal::CaptureStderr();
    int rc = LoadModCodeFrom(roots, &code_, &size_, max_size);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  Bytes result() const { return Bytes(code_, code_ + size_); }
  Bytes original_code() const { return Bytes(before_.begin(), before_.begin() + kCode); }

  // 0 and -1 leave the pointer, the bytes and the size as they came in.
  void expect_untouched() {
    EXPECT_EQ(code_, pointer_in_);
    EXPECT_EQ(size_, kCode);
    EXPECT_EQ(Bytes(code_, code_ + kCarried), before_);
  }

  qmtest::TempDir dir_{"code-mods"};
  uint8_t* code_ = nullptr;
  uint8_t* pointer_in_ = nullptr;
  uint32_t size_ = kCode;
  Bytes before_;
  std::string err_;
};

TEST_F(CodeMods, NoModsNoChange) {
  EXPECT_EQ(load({}), 0);
  expect_untouched();
  EXPECT_EQ(load({mod("empty")}), 0);
  expect_untouched();
  EXPECT_EQ(err_, "");
}

// A (first) has code.ips and code.bps, B exefs/code.ips. Every patch writes
// byte 0: the BPS first (its checksum holds only over the game's own code),
// then B's IPS, then A's, whose byte is the one that stays.
TEST_F(CodeMods, PatchOrderBpsFirstThenLastModToFirst) {
  const std::string a = mod("a"), b = mod("b");
  Bytes game(before_.begin(), before_.end());
  BpsWriter bps(game, game.size());
  bps.target_read(bytes_of("PPP")).source_read(game.size() - 3);
  put(a, "code.bps", bps.finish_modelled());
  put(b, "exefs/code.ips", IpsWriter().record(0, bytes_of("BB")).finish());
  put(a, "code.ips", IpsWriter().record(0, bytes_of("A")).finish());

  ASSERT_EQ(load({a, b}), 1) << err_;
  EXPECT_EQ(err_, "qm: code patched by " + a + "code.bps\nqm: code patched by " + b +
                      "exefs/code.ips\nqm: code patched by " + a + "code.ips\n");
  EXPECT_NE(code_, pointer_in_);
  // Patches leave the whole working length as the code, room included.
  ASSERT_EQ(size_, kCarried);
  Bytes want = before_;
  memcpy(want.data(), "ABP", 3);
  EXPECT_EQ(result(), want);
}

TEST_F(CodeMods, ReplacementFromTheFirstModThatHasOne) {
  const std::string a = mod("a"), b = mod("b"), c = mod("c");
  folder(a, "exefs/code.bin");  // cannot be read: passed over
  put(b, "exefs/code.bin", bytes_of("XXXX"));
  put(b, "code.bin", bytes_of("YYYY"));
  put(c, "code.bin", bytes_of("ZZZZ"));

  ASSERT_EQ(load({a, b, c}), 1);
  EXPECT_EQ(err_, "qm: code.bin from " + b + " (4 bytes)\n");
  // The file, then as many zeros as the room after the game's code; the size
  // is the file's.
  EXPECT_EQ(size_, 4u);
  Bytes want = bytes_of("XXXX");
  want.resize(4 + kCarried - kCode, 0);
  EXPECT_EQ(Bytes(code_, code_ + want.size()), want);
}

TEST_F(CodeMods, ReplacementThenPatchTakesTheWholeLength) {
  const std::string a = mod("a");
  put(a, "code.bin", Bytes());  // an empty one counts too
  put(a, "code.ips", IpsWriter().record(31, bytes_of("!")).finish());
  ASSERT_EQ(load({a}), 1) << err_;
  EXPECT_EQ(size_, kCarried - kCode);
  Bytes want(kCarried - kCode, 0);
  want[31] = '!';
  EXPECT_EQ(result(), want);
}

// A code.bin longer than the game's code is taken up to what the boot holds,
// the code and its room; the room after it is what is left of that, so a patch
// still reaches up to the boot's end and no further.
TEST_F(CodeMods, ReplacementLongerThanTheCodeUpToTheRoomsEnd) {
  // A fresh boot buffer for each load.
  auto fresh = [this] {
    free(code_);
    SetUp();
    size_ = kCode;
  };
  for (uint32_t length : {kCode + 1, kCarried}) {
    SCOPED_TRACE(length);
    const std::string a = mod("long" + std::to_string(length));
    Bytes file(length, 7);
    put(a, "code.bin", file);
    fresh();
    ASSERT_EQ(load({a}), 1) << err_;
    EXPECT_EQ(err_, "qm: code.bin from " + a + " (" + std::to_string(length) + " bytes)\n");
    EXPECT_EQ(size_, length);
    EXPECT_EQ(result(), file);

    put(a, "code.ips", IpsWriter().record(kCarried - 1, bytes_of("!")).finish());
    fresh();
    ASSERT_EQ(load({a}), 1) << err_;
    ASSERT_EQ(size_, kCarried);
    file.resize(kCarried, 0);
    file[kCarried - 1] = '!';
    EXPECT_EQ(result(), file);

    put(a, "code.ips", IpsWriter().record(kCarried, bytes_of("!")).finish());
    fresh();
    ASSERT_EQ(load({a}), -1);
    expect_untouched();
  }
}

// Whatever fails, the boot's buffer is untouched and the line names the file.
TEST_F(CodeMods, FailuresNameTheFileAndTouchNothing) {
  struct Case {
    const char* name;
    std::function<void(CodeMods&, const std::string&)> make;
    std::string file;
    std::string first_line;  // from the patch functions, or empty
  };
  const std::vector<Case> cases = {
      {"PatchIsAFolder", [](CodeMods& t, const std::string& r) { t.folder(r, "code.ips"); },
       "code.ips", ""},
      {"BpsForOtherCode",
       [](CodeMods& t, const std::string& r) {
         Bytes other = t.before_;
         other[5] ^= 1;
         BpsWriter w(other, other.size());
         t.put(r, "exefs/code.bps", w.source_read(other.size()).finish_modelled());
       },
       "exefs/code.bps", "qm: BPS patch: made for another file\n"},
      {"IpsPastTheEnd",
       [](CodeMods& t, const std::string& r) {
         t.put(r, "code.ips", IpsWriter().record(kCarried - 1, bytes_of("xy")).finish());
       },
       "code.ips", ""},
      // Growing one byte beyond the room: too long for the boot.
      {"BpsGrowsTooLong",
       [](CodeMods& t, const std::string& r) {
         BpsWriter w(t.before_, kCarried + 1);
         t.put(r, "code.bps", w.source_read(kCarried).target_read({0}).finish_modelled());
       },
       "code.bps", "qm: BPS patch: sizes do not fit\n"},
      // One byte more than the boot holds (the code and its room).
      {"ReplacementBeyondTheLimit",
       [](CodeMods& t, const std::string& r) { t.put(r, "code.bin", Bytes(kCarried + 1, 7)); },
       "code.bin", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = mod(c.name);
    c.make(*this, root);
    ASSERT_EQ(load({root}), -1);
    expect_untouched();
    EXPECT_EQ(err_, c.first_line + "qm: " + root + c.file + " does not fit the game's code\n");
  }
}

TEST_F(CodeMods, FailureDropsThePatchesAppliedBeforeIt) {
  const std::string a = mod("a"), b = mod("b");
  put(b, "code.ips", IpsWriter().record(0, bytes_of("x")).finish());
  put(a, "code.ips", bytes_of("not a patch"));
  put(a, "exefs/code.ips", IpsWriter().record(0, bytes_of("y")).finish());
  ASSERT_EQ(load({a, b}), -1);
  expect_untouched();
  EXPECT_EQ(err_, "qm: code patched by " + b + "code.ips\nqm: code patched by " + a +
                      "exefs/code.ips\nqm: not an IPS patch\nqm: " + a +
                      "code.ips does not fit the game's code\n");
}

// ---------------------------------------------------------------------------
// ExHeader
// ---------------------------------------------------------------------------

TEST(ModExheader, FirstFileOfAtLeast512Bytes) {
  struct Case {
    std::vector<size_t> sizes;  // exheader.bin per mod, 0 for none
    int want_mod;               // the mod whose file is taken, -1 for none
  };
  const std::vector<Case> cases = {
      {{}, -1}, {{0, 0}, -1}, {{300, 1024}, 1}, {{511}, -1}, {{512, 4096}, 0}, {{4096}, 0},
  };
  for (const Case& c : cases) {
    qmtest::TempDir dir("exheader");
    std::vector<std::string> roots;
    std::vector<Bytes> files;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      roots.push_back(dir.path() + "/m" + std::to_string(i) + "/");
      std::filesystem::create_directories(roots.back());
      Bytes file(c.sizes[i], uint8_t(0x10 + i));
      if (c.sizes[i]) {
        qmtest::write_file(roots.back() + "exheader.bin", std::string(file.begin(), file.end()));
      }
      files.push_back(file);
    }
    Bytes buffer(2048, 0xAA);
    testing::internal::CaptureStderr();
    int rc = LoadModExheaderFrom(roots, buffer.data(), 2048);
    std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    if (c.want_mod < 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(buffer, Bytes(2048, 0xAA));
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "qm: exheader from " + roots[size_t(c.want_mod)] + "\n");
    // A shorter file overwrites only its own length; a longer one fills the buffer.
    Bytes want = files[size_t(c.want_mod)];
    want.resize(2048, 0xAA);
    EXPECT_EQ(buffer, want);
  }
}

}  // namespace
