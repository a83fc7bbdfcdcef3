// Damaged and hostile patches, built with AddressSanitizer and UBSan and run
// with a 1 MiB allocation ceiling: every prefix of a valid patch and some
// thousands of changed bytes must neither crash, nor touch memory outside the
// buffers, nor allocate beyond the target limit.
#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <random>

#include "mods/patches_internal.h"
#include "tests/mods/patch_builder.h"

namespace {

using qmtest::BpsWriter;
using qmtest::Bytes;
using qmtest::IpsWriter;

constexpr uint64_t kLimit = 64 << 10;
constexpr int kMutations = 4000;

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}

Bytes valid_ips(const Bytes& data) {
  return IpsWriter()
      .record(0, Bytes(data.begin(), data.begin() + 40))
      .run(100, 300, 0x5A)
      .record(uint32_t(data.size() - 7), Bytes(7, 1))
      .run(uint32_t(data.size() - 1), 1, 2)
      .finish();
}

// All four actions, a growing target and real checksums.
Bytes valid_bps(const Bytes& data) {
  BpsWriter w(data, data.size() + 512);
  w.source_read(1000).target_read(noise(200, 7)).source_copy(3000, 500).source_copy(10, 800);
  w.target_copy(1199, 400).target_copy(0, 1000);
  w.source_read(data.size() - 3900).target_read(noise(512, 8));
  return w.finish_modelled();
}

// Applies a patch to a copy of data; the result itself does not matter.
void apply(const Bytes& patch, const Bytes& data, bool bps) {
  Bytes d = data;
  if (bps) {
    ApplyBpsPatch(patch, d, kLimit);
    ASSERT_LE(d.size(), std::max<uint64_t>(kLimit, data.size()));
  } else {
    ApplyIpsPatch(patch, d);
    ASSERT_EQ(d.size(), data.size());
  }
}

// The patches' own lines are silenced below; the sanitizers' reports must
// still be seen.
void report_on_real_stderr() {
  static const int fd = dup(2);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(fd)));
}

void hammer(const Bytes& valid, const Bytes& data, bool bps, uint32_t seed) {
  report_on_real_stderr();
  Bytes check = data;
  ASSERT_TRUE(bps ? ApplyBpsPatch(valid, check, kLimit) : ApplyIpsPatch(valid, check))
      << "the patch to damage must itself apply";
  testing::internal::CaptureStderr();
  for (size_t n = 0; n <= valid.size(); ++n) {
    apply(Bytes(valid.begin(), valid.begin() + n), data, bps);
    apply(Bytes(valid.begin(), valid.begin() + n), {}, bps);
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < kMutations; ++i) {
    Bytes p = valid;
    int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      // Mostly near the front, where the sizes and the first actions are.
      size_t at = rng() % 2 ? rng() % std::min<size_t>(p.size(), 24) : rng() % p.size();
      p[at] = uint8_t(rng());
    }
    if (rng() % 8 == 0) p.resize(rng() % p.size());
    apply(p, data, bps);
  }
  testing::internal::GetCapturedStderr();
}

TEST(PatchHostile, Ips) {
  const Bytes data = noise(4096, 1);
  hammer(valid_ips(data), data, false, 11);
}

TEST(PatchHostile, Bps) {
  const Bytes data = noise(4096, 2);
  hammer(valid_bps(data), data, true, 12);
}

// Declared sizes far beyond the limit are refused before anything grows.
TEST(PatchHostile, HugeDeclaredSizes) {
  const Bytes data = noise(64, 3);
  for (uint64_t target : {uint64_t(0xFFFFFFFF), kLimit + 1, uint64_t(1) << 31}) {
    Bytes d = data;
    Bytes patch = BpsWriter(data.size(), target).finish(qmtest::crc32_of(data), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ApplyBpsPatch(patch, d, kLimit)) << target;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "qm: BPS patch: sizes do not fit\n");
    EXPECT_EQ(d, data);
  }
}

}  // namespace
