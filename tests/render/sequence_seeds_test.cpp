// Each seed makes one sequence whichever compiler built the generator: the
// seeds CI runs, their text hashed against the digest gcc's build makes.
// CI's clang build (the AddressSanitizer stage's) runs this too, so an
// expression that draws twice with no order between its draws (operands of
// +, |, arguments of one call), which gcc and clang take in different
// orders, fails there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/render/sequences/sequence.h"

namespace {

using qmtest::sequences::generate;
using qmtest::sequences::sequence_text;

// The seeds CI runs, and what gcc's build hashes their text to: a change
// meant to change the sequences puts here the digest gcc's build names.
constexpr uint64_t FIRST_SEED = 1, SEEDS = 1000;
constexpr uint64_t DIGEST = 0xFE27286DA780E4B8;

uint64_t fnv1a(uint64_t h, const std::string& text) {
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

TEST(SequenceSeeds, EverySeedMakesTheSequenceOfGccsBuild) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint64_t seed = FIRST_SEED; seed < FIRST_SEED + SEEDS; ++seed)
    h = fnv1a(h, sequence_text(generate(seed)));
  char digest[32];
  snprintf(digest, sizeof digest, "0x%016llX", static_cast<unsigned long long>(h));
  EXPECT_EQ(h, DIGEST) << "seeds " << FIRST_SEED << "-" << FIRST_SEED + SEEDS - 1 << " hash to "
                       << digest
                       << ". Where only clang's build differs, a generator expression "
                          "draws twice with no order between the draws: give each draw "
                          "its own statement, in gcc's order. A change meant to change "
                          "the sequences puts gcc's digest in DIGEST.";
}

}  // namespace
