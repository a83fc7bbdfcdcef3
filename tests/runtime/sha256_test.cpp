/*
 * Checks the SHA-256 code against three references: published digests, its own result when input
 * arrives in pieces, and the system's sha256sum tool. The parameterised tests run once with the
 * portable block function forced and once without. Most comparisons go through hex_of, which
 * hashes a whole buffer in one call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"
#include "tests/runtime/dump_test_util.h"

namespace {

std::string hex_of(const void* data, size_t size) {
  uint8_t d[32];
  sha256_buffer(data, size, d);
  // 64 hex digits and the terminating zero.
  char hex[65];
  sha256_to_hex(d, hex);
  return hex;
}

struct Vector {
  std::string input;
  const char* digest;
};

// Both block functions: the CPU's SHA instructions (where present) and the portable one.
class Sha256Both : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { sha256_force_portable(GetParam()); }
  // The switch outlives a test, so it is put back for whatever runs next.
  void TearDown() override { sha256_force_portable(false); }
};

// The standard test vectors (FIPS 180-4 examples and the NIST short messages).
TEST_P(Sha256Both, StandardVectors) {
  // The 56-byte input leaves no room for the 0x80 byte and 8-byte length (56 + 9 = 65), so padding
  // spills into a second block. The million bytes fill exactly 15625 blocks.
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(hex_of(v.input.data(), v.input.size()), v.digest) << "input of " << v.input.size();
  }
}

// Padding edges: every length around the 55/56/64-byte block boundaries, fed
// whole and in uneven pieces, must agree.
TEST_P(Sha256Both, PiecewiseMatchesWhole) {
  mkdump::Bytes data = mkdump::pattern(300, 7);
  for (size_t len = 0; len <= data.size(); ++len) {
    uint8_t whole[32], pieces[32];
    sha256_buffer(data.data(), len, whole);
    Sha256 s;
    sha256_init(&s);
    size_t at = 0, step = 1;
    while (at < len) {
      size_t take = std::min(step, len - at);
      sha256_update(&s, data.data() + at, take);
      at += take;
      // Gives 1, 4, 13, 40, 50, 9 and so on. The result stays within 1 to 71, so the loop always
      // advances, and some pieces can exceed a block.
      step = step * 3 % 71 + 1;
    }
    sha256_final(&s, pieces);
    ASSERT_EQ(0, memcmp(whole, pieces, 32)) << "length " << len;
  }
}

// Returns the first 64 characters of the tool's output, its digest. A failed run gives an empty
// string, which cannot equal a real digest. The path must hold no single quote.
std::string sha256sum_of(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[256] = {0};
  if (!fgets(line, sizeof line, p)) line[0] = 0;
  pclose(p);
  return std::string(line).substr(0, 64);
}

TEST_P(Sha256Both, FileMatchesSha256sum) {
  TempDir dir;
  // The fixed seed gives the same file contents on each run.
  std::mt19937 rng(11);
  for (size_t size :
       {size_t(0), size_t(55), size_t(64), size_t(1000), size_t((1 << 20) + 7), size_t(3 << 20)}) {
    mkdump::Bytes data(size);
    for (auto& b : data) b = uint8_t(rng());
    std::string path = dir.put("f" + std::to_string(size), data);
    char hex[65];
    ASSERT_EQ(0, sha256_file_hex(path.c_str(), hex));
    EXPECT_EQ(std::string(hex), sha256sum_of(path)) << "size " << size;
    EXPECT_EQ(std::string(hex), hex_of(data.data(), data.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, Sha256Both, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "portable" : "native";
                         });

TEST(Sha256, MissingFileFails) {
  // Starts non-empty so that the last check proves the failing call cleared it.
  char hex[65] = "x";
  EXPECT_EQ(-1, sha256_file_hex("/nonexistent/qm-no-such-file", hex));
  EXPECT_EQ(std::string(), std::string(hex));
}

}  // namespace
