// IPS and BPS patches: a table of cases each, with the result, the data
// afterwards and the one line (or none) on stderr.
#include <gtest/gtest.h>

#include <numeric>

#include "mods/patches_internal.h"
#include "tests/mods/patch_builder.h"

namespace {

using qmtest::BpsWriter;
using qmtest::Bytes;
using qmtest::bytes_of;
using qmtest::IpsWriter;

constexpr uint64_t kNoLimit = uint64_t(1) << 32;

Bytes counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct PatchCase {
  const char* name;
  Bytes data;
  Bytes patch;
  bool ok;
  Bytes want;       // the data afterwards, checked when ok
  std::string err;  // all of stderr
};

void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<PatchCase>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// IPS
// ---------------------------------------------------------------------------

Bytes with(Bytes b, size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), b.begin() + at);
  return b;
}

std::vector<PatchCase> ips_cases() {
  const Bytes d = counting(32);
  const std::string not_ips = "qm: not an IPS patch\n";
  return {
      {"OnlyEndMarker", d, IpsWriter().finish(), true, d, ""},
      {"EightBytesAreNotLookedAt", d, bytes_of("PATCHxyz"), true, d, ""},
      {"SevenBytes", d, bytes_of("PATCHEO"), false, {}, not_ips},
      {"WrongMagic", d, bytes_of("PATCXEOF"), false, {}, not_ips},
      {"RecordEndsAtPatchEnd", d, IpsWriter().record(2, {9, 9}).unterminated(), true,
       with(d, 2, {9, 9}), ""},
      {"RecordWritesLastByte", d, IpsWriter().record(31, {0xEE}).finish(), true,
       with(d, 31, {0xEE}), ""},
      {"RecordPastTheEnd", d, IpsWriter().record(31, {1, 2}).finish(), false, {}, ""},
      {"RunFills", d, IpsWriter().run(16, 4, 0xAB).finish(), true,
       with(d, 16, {0xAB, 0xAB, 0xAB, 0xAB}), ""},
      {"EmptyRun", d, IpsWriter().run(32, 0, 0xAB).finish(), true, d, ""},
      {"RunPastTheEnd", d, IpsWriter().run(30, 3, 0xAB).finish(), false, {}, ""},
      {"LaterRecordWins", d,
       IpsWriter().record(4, {1, 1, 1, 1}).run(5, 2, 7).record(6, {2}).finish(), true,
       with(d, 4, {1, 7, 2, 1}), ""},
      {"TruncationSizeAfterEnd", d, concat({IpsWriter().record(0, {5}).finish(), {0, 0, 8}}), true,
       with(d, 0, {5}), ""},
      // A record at offset 0x454F46 reads as the end marker.
      {"OffsetSpellingEnd", d, IpsWriter().record(0x454F46, {1}).record(0, {1}).finish(), true, d,
       ""},
      {"HeaderCutShort", d, concat({bytes_of("PATCH"), {0, 0, 1, 0}}), false, {}, ""},
      {"BytesCutShort", d, concat({bytes_of("PATCH"), {0, 0, 1, 0, 4, 7, 7, 7}}), false, {}, ""},
      {"RunCutShort", d, concat({bytes_of("PATCH"), {0, 0, 1, 0, 0, 0, 4}}), false, {}, ""},
      // Up to three bytes after the last record are not looked at.
      {"TwoStrayBytes", d, concat({IpsWriter().record(0, {5}).unterminated(), {1, 2}}), true,
       with(d, 0, {5}), ""},
  };
}

class IpsCases : public testing::TestWithParam<PatchCase> {};

TEST_P(IpsCases, Apply) {
  const PatchCase& c = GetParam();
  Bytes data = c.data;
  testing::internal::CaptureStderr();
  bool ok = ApplyIpsPatch(c.patch, data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  ASSERT_EQ(ok, c.ok);
  EXPECT_EQ(data.size(), c.data.size()) << "IPS never changes the length";
  if (c.ok) {
    EXPECT_EQ(data, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Ips, IpsCases, testing::ValuesIn(ips_cases()), case_name);

// ---------------------------------------------------------------------------
// BPS
// ---------------------------------------------------------------------------

const std::string kSizes = "qm: BPS patch: sizes do not fit\n";
const std::string kOtherFile = "qm: BPS patch: made for another file\n";
const std::string kNoMatch = "qm: BPS patch: the result does not match\n";

std::vector<PatchCase> bps_cases() {
  std::vector<PatchCase> cases;
  const Bytes d20 = counting(20, 100);

  {
    // 20 -> 30 on 25 bytes: the data grows to 30 first, so the source copy
    // may reach bytes 20..24 beyond the source size.
    Bytes data = counting(25, 1);
    Bytes want = concat({Bytes(data.begin(), data.begin() + 20),
                         {data[22], data[23], data[24]},
                         bytes_of("abcdefg")});
    Bytes resized = data;
    resized.resize(30);
    Bytes patch = BpsWriter(20, 30)
                      .source_read(20)
                      .source_copy(22, 3)
                      .target_read(bytes_of("abcdefg"))
                      .finish(resized, 20, want, 30);
    cases.push_back({"GrowsBeforeTheSourceChecksum", data, patch, true, want, ""});
  }
  // Patches to a target no longer than the 20 bytes of data: on success the
  // data keeps its 20 bytes, zero after the target.
  auto shrink = [&](const char* name, const Bytes& target, const BpsWriter& w) {
    Bytes want = target;
    want.resize(20);
    cases.push_back({name, d20, w.finish(d20, 20, target, target.size()), true, want, ""});
  };
  shrink("ShrinkKeepsTheLength", concat({bytes_of("xy"), Bytes(d20.begin() + 4, d20.begin() + 12)}),
         BpsWriter(20, 10).target_read(bytes_of("xy")).source_copy(4, 8));
  // Every kind of target copy: three below the output repeats a 3-byte
  // pattern, one below a single byte, and one that does not overlap at all.
  shrink("TargetCopyRuns",
         bytes_of("abc"
                  "abcabc"
                  "ccc"
                  "bcab"),
         BpsWriter(20, 16)
             .target_read(bytes_of("abc"))
             .target_copy(0, 6)
             .target_copy(8, 3)
             .target_copy(1, 4));
  // A target copy from above the output reads bytes not yet written: zeros,
  // whatever the data held there.
  shrink("TargetCopyFromAheadReadsZeros", concat({bytes_of("ab"), Bytes(3, 0), bytes_of("b")}),
         BpsWriter(20, 6).target_read(bytes_of("ab")).target_copy(10, 3).target_copy(1, 1));
  // Offsets move both ways: back to the start of the source, then forward.
  shrink("SourceCopyBothWays",
         concat({Bytes(d20.begin() + 10, d20.begin() + 14), Bytes(d20.begin(), d20.begin() + 2),
                 Bytes(d20.begin() + 18, d20.end())}),
         BpsWriter(20, 8).source_copy(10, 4).source_copy(0, 2).source_copy(18, 2));
  {
    // Nothing written: the target is the zeros the data was cleared to.
    Bytes zeros(20, 0);
    cases.push_back(
        {"ActionsNeedNotFill", d20, BpsWriter(20, 20).finish(d20, zeros), true, zeros, ""});
  }
  {
    Bytes patch = BpsWriter(20, 0).finish(qmtest::crc32_of(d20), 0);
    cases.push_back({"EmptyTarget", d20, patch, true, Bytes(20, 0), ""});
    cases.push_back({"EmptyTargetWrongChecksum",
                     d20,
                     BpsWriter(20, 0).finish(qmtest::crc32_of(d20), 1),
                     false,
                     {},
                     kNoMatch});
  }
  const uint32_t src = qmtest::crc32_of(d20);
  auto below_zero = [&](BpsWriter::Kind kind) {
    return BpsWriter(20, 20).source_read(4).relative(kind, 2, -1).finish(src, 0);
  };
  cases.push_back({"SourceCopyBelowZero", d20, below_zero(BpsWriter::kSourceCopy), false, {}, ""});
  cases.push_back({"TargetCopyBelowZero", d20, below_zero(BpsWriter::kTargetCopy), false, {}, ""});
  cases.push_back({"SourceReadPastTheEnd",
                   d20,
                   BpsWriter(20, 20).source_read(21).finish(src, 0),
                   false,
                   {},
                   ""});
  cases.push_back({"SourceCopyPastTheEnd",
                   d20,
                   BpsWriter(20, 20).source_copy(15, 6).finish(src, 0),
                   false,
                   {},
                   ""});
  cases.push_back({"TargetCopyPastTheEnd",
                   d20,
                   BpsWriter(20, 20).source_read(4).target_copy(16, 5).finish(src, 0),
                   false,
                   {},
                   ""});
  {
    // A target read longer than what is left of the patch (its checksums included).
    Bytes patch = BpsWriter(20, 20).finish(src, 0);
    Bytes action;
    qmtest::put_bps_number(action, (19 << 2) | BpsWriter::kTargetRead);
    action.push_back('x');
    patch.insert(patch.end() - 12, action.begin(), action.end());
    cases.push_back({"TargetReadPastThePatch", d20, patch, false, {}, ""});
  }
  cases.push_back({"Metadata", d20, BpsWriter(20, 20, 3).finish(d20, d20), false, {}, kSizes});
  cases.push_back({"ElevenBytes", d20, bytes_of("BPS1\x94\x94\x80xxxx"), false, {}, kSizes});
  cases.push_back(
      {"SourceLargerThanData", d20, BpsWriter(21, 20).finish(src, 0), false, {}, kSizes});
  cases.push_back({"MadeForAnotherFile",
                   d20,
                   BpsWriter(20, 20).source_read(20).finish(src ^ 1, src),
                   false,
                   {},
                   kOtherFile});
  cases.push_back({"ResultDoesNotMatch",
                   d20,
                   BpsWriter(20, 20).source_read(20).finish(src, src ^ 1),
                   false,
                   {},
                   kNoMatch});
  cases.push_back({"NotBps", d20, bytes_of("BPS"), false, {}, "qm: not a BPS patch\n"});
  cases.push_back({"WrongMagic",
                   d20,
                   bytes_of("UPS1\x94\x94\x80xxxxxxxxxxxx"),
                   false,
                   {},
                   "qm: not a BPS patch\n"});
  return cases;
}

class BpsCases : public testing::TestWithParam<PatchCase> {};

TEST_P(BpsCases, Apply) {
  const PatchCase& c = GetParam();
  Bytes data = c.data;
  testing::internal::CaptureStderr();
  bool ok = ApplyBpsPatch(c.patch, data, kNoLimit);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
  ASSERT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(data, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Bps, BpsCases, testing::ValuesIn(bps_cases()), case_name);

// The limit is checked on the declared size before the data grows; a target
// at the limit itself is allowed.
TEST(Bps, TargetLimit) {
  const Bytes data = counting(16);
  Bytes grown = data;
  grown.resize(64, 0);
  const Bytes patch = BpsWriter(16, 64).source_read(16).finish(data, 16, grown, 64);
  for (uint64_t limit : {63, 64}) {
    Bytes d = data;
    testing::internal::CaptureStderr();
    bool ok = ApplyBpsPatch(patch, d, limit);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, limit == 64) << limit;
    EXPECT_EQ(err, limit == 64 ? "" : kSizes) << limit;
    if (limit == 63) {
      EXPECT_EQ(d, data) << "refused before the data was touched";
    }
  }
}

// A long overlapping target copy, checked against the byte-by-byte rule.
TEST(Bps, TargetCopyMatchesByteByByteCopy) {
  for (int distance : {1, 2, 3, 7, 64, 1000}) {
    Bytes head = counting(size_t(distance), 9);
    const size_t length = 5000;
    Bytes target = head;
    for (size_t k = 0; k < length; ++k) target.push_back(target[k]);
    Bytes data(target.size(), 0);
    Bytes patch = BpsWriter(data.size(), target.size())
                      .target_read(head)
                      .target_copy(0, length)
                      .finish(data, target);
    ASSERT_TRUE(ApplyBpsPatch(patch, data, kNoLimit)) << distance;
    EXPECT_EQ(data, target) << distance;
  }
}

}  // namespace
