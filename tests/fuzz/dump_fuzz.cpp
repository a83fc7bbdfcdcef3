// The game dump reader on any file: opened as a plain or Z3DS dump, then
// ranges read from it. A refusal comes with its message; what is read is
// the same whichever way the range is cut.
//
// Input: the file's bytes, then (taken from the end) the number of ranges and
// each range's offset, size and split point.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxRead = 1 << 16;

// Raw values from the input; the offset and split are reduced later, once the dump's size is
// known.
struct Range {
  uint64_t off;
  size_t size;
  size_t split;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Once the input runs out, the provider hands back each range's lower bound, so short inputs
  // still give valid values.
  std::vector<Range> ranges(in.ConsumeIntegralInRange<size_t>(0, 8));
  for (Range& r : ranges) {
    r.off = in.ConsumeIntegral<uint64_t>();
    r.size = in.ConsumeIntegralInRange<size_t>(0, kMaxRead);
    r.split = in.ConsumeIntegral<size_t>();
  }
  // Has to come after the ranges, since it takes everything that is left.
  std::vector<uint8_t> file = in.ConsumeRemainingBytes<uint8_t>();
  static const std::string path = qmfuzz::scratch_file("dump.bin");
  if (!qmfuzz::write_file(path, file.data(), file.size())) qmfuzz::fail("fuzz: cannot write %s", path.c_str());

  const bool z3ds = file.size() > 3 && memcmp(file.data(), "Z3DS", 4) == 0;
  qmfuzz::StderrCapture capture;
  GameDump* d = dump_open(path.c_str());
  std::string said = capture.take();
  if (!d) {
    // Only a file with the Z3DS magic may be refused. Any other content, even an empty file, has
    // to open.
    QM_FUZZ_CHECK(z3ds, "fuzz: a plain file of %zu bytes was refused", file.size());
    QM_FUZZ_CHECK(said.find("is a compressed game file (Z3DS) that cannot be read: damaged?\n") !=
                      std::string::npos,
                  "fuzz: a refused Z3DS file without its message: \"%s\"", said.c_str());
    return 0;
  }
  QM_FUZZ_CHECK(dump_is_compressed(d) == (z3ds ? 1 : 0), "fuzz: compressed flag %d for a %s file",
                dump_is_compressed(d), z3ds ? "Z3DS" : "plain");
  const uint64_t logical = dump_size(d);
  if (!z3ds) QM_FUZZ_CHECK(logical == file.size(), "fuzz: plain size %llu, not %zu", (unsigned long long)logical, file.size());

  std::vector<uint8_t> whole, again, parts;
  for (const Range& r : ranges) {
    // The modulus is one more than the size, so the offset can land exactly on the end: for 100
    // bytes it runs from 0 to 100. An empty dump gets 0 or 1, the latter already past its end.
    const uint64_t off = logical ? r.off % (logical + 1) : r.off % 2;
    // The three buffers start with different fill bytes, so a byte that a successful read leaves
    // unwritten shows up as a difference between them.
    whole.assign(r.size, 0xA5);
    // The size is compared first so that the subtraction cannot wrap. With 100 bytes, a read of 30
    // is inside up to offset 70.
    const bool inside = r.size <= logical && off <= logical - r.size;
    const int rc = dump_read(d, off, whole.data(), r.size);
    if (rc != 0) {
      QM_FUZZ_CHECK(*dump_last_error(), "fuzz: a failed read of %zu bytes at %llu without a reason", r.size,
                    (unsigned long long)off);
      QM_FUZZ_CHECK(inside || strstr(dump_last_error(), "past the game file's end"),
                    "fuzz: a read past the end failed with \"%s\"", dump_last_error());
      // A compressed dump may fail inside its range, as a frame can be damaged, but it still owes
      // a reason. A plain one may not.
      QM_FUZZ_CHECK(z3ds || !inside, "fuzz: a plain read inside the file failed: %s", dump_last_error());
      continue;
    }
    QM_FUZZ_CHECK(inside, "fuzz: a read of %zu bytes at %llu past the logical size %llu succeeded", r.size,
                  (unsigned long long)off, (unsigned long long)logical);
    if (!z3ds) {
      QM_FUZZ_CHECK(r.size == 0 || memcmp(whole.data(), file.data() + off, r.size) == 0,
                    "fuzz: plain read at %llu differs from the file", (unsigned long long)off);
      continue;
    }
    // The same range again (now partly from the cache), then in two pieces.
    again.assign(r.size, 0x5A);
    QM_FUZZ_CHECK(dump_read(d, off, again.data(), r.size) == 0 && again == whole,
                  "fuzz: a second read of %zu bytes at %llu differs", r.size, (unsigned long long)off);
    // Both ends are possible cuts, so one piece may be empty. A size of 10 with split 25 gives 25
    // % 11 = 3, hence pieces of 3 and 7 bytes.
    const size_t cut = r.size ? r.split % (r.size + 1) : 0;
    parts.assign(r.size, 0x3C);
    QM_FUZZ_CHECK(dump_read(d, off, parts.data(), cut) == 0 &&
                      dump_read(d, off + cut, parts.data() + cut, r.size - cut) == 0 && parts == whole,
                  "fuzz: %zu bytes at %llu read in two pieces at %zu differ", r.size, (unsigned long long)off,
                  cut);
  }

  uint8_t header[512];
  uint64_t ncch = 0;
  // Neither valid answer, so a search that succeeds without setting the flag is caught below.
  int decrypted = -1;
  if (dump_find_ncch(d, header, &ncch, &decrypted) == 0) {
    // The whole 512-byte header must fit between the reported offset and the dump's end.
    QM_FUZZ_CHECK(ncch <= logical && logical - ncch >= 512 && (decrypted == 0 || decrypted == 1),
                  "fuzz: NCCH at %llu of %llu, decrypted %d", (unsigned long long)ncch, (unsigned long long)logical,
                  decrypted);
  }
  dump_close(d);
  return 0;
}
