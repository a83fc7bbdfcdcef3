// The boot on a dump assembled from the input's headers: the NCCH header,
// the ExHeader, the ExeFS header, ".code" (plain or compressed, as the
// ExHeader says) and the RomFS's IVFC header, each placed where the headers
// before it point, into a scratch guest space. A refusal comes with its
// "native:" line; a boot that succeeds leaves its regions, its code and its
// RomFS level 3 inside the guest space and the dump. A compressed ".code" is
// also decoded on its own in a buffer of exactly the size its footer asks
// for, so that a byte read or written past it shows.
//
// The input's layout is in boot_input.h.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"
#include "tests/fuzz/boot_input.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/mkdump/mkdump.h"

namespace {

void check_region(uint32_t base, uint32_t size, uint32_t, uint32_t) {
  QM_FUZZ_CHECK(uint64_t(base) + size <= NATIVE_GUEST_SPACE, "fuzz: region %08x + %x leaves the guest space",
                base, size);
}
int no_mod_exheader(uint8_t*, uint32_t) { return 0; }
int no_mod_code(uint8_t**, uint32_t*, uint32_t) { return 0; }

// What the layered RomFS does first: read the level's header through the dump.
int read_level3(const char*, uint64_t off, uint64_t size) {
  GameDump* d = native_game_dump;
  QM_FUZZ_CHECK(d != nullptr, "fuzz: the RomFS is handed on without its dump");
  const uint64_t total = dump_size(d);
  QM_FUZZ_CHECK(off <= total && size <= total - off,
                "fuzz: RomFS level 3 at %llx, %llu bytes, lies outside the dump's %llu bytes",
                (unsigned long long)off, (unsigned long long)size, (unsigned long long)total);
  uint8_t head[0x28];
  const size_t n = size < sizeof head ? size_t(size) : sizeof head;
  QM_FUZZ_CHECK(dump_read(d, off, head, n) == 0, "fuzz: level 3 inside the dump cannot be read: %s",
                dump_last_error());
  return 0;
}

constexpr uint64_t kDecodeMax = 4 << 20;

void decode_alone(const uint8_t* data, size_t size) {
  if (size < qmfuzz::kBootHeaderBytes || !(data[qmfuzz::kBootExheaderAt + 0x0D] & 1)) return;
  const uint8_t* code = data + qmfuzz::kBootHeaderBytes;
  const uint32_t n = uint32_t(size - qmfuzz::kBootHeaderBytes);
  uint32_t grow = 0;
  if (n >= 4) memcpy(&grow, code + n - 4, 4);
  const uint64_t cap = uint64_t(n) + grow <= kDecodeMax ? uint64_t(n) + grow : n;
  std::vector<uint8_t> buf(code, code + n);
  buf.resize(cap);
  buf.shrink_to_fit();
  uint32_t decoded = n;
  if (boot_decompress_code(buf.data(), &decoded, uint32_t(cap)) == 0) {
    QM_FUZZ_CHECK(decoded <= cap, "fuzz: %u bytes decoded into %llu", decoded, (unsigned long long)cap);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmfuzz::reserve_fenced_guest_memory();
  boot_neighbours = {check_region, no_mod_exheader, no_mod_code, read_level3};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_alone(data, size);
  mkdump::Bytes image = qmfuzz::assemble_boot_image(data, size);
  static const std::string path = qmfuzz::scratch_file("boot.3ds");
  if (!qmfuzz::write_file(path, image.data(), image.size())) qmfuzz::fail("fuzz: cannot write %s", path.c_str());

  qmfuzz::StderrCapture capture;
  const int rc = native_boot_game(path.c_str());
  const std::string said = capture.take();
  if (rc != 0) {
    QM_FUZZ_CHECK(said.find("native: ") != std::string::npos, "fuzz: the boot failed without saying why: \"%s\"",
                  said.c_str());
    QM_FUZZ_CHECK(native_game_dump == nullptr, "fuzz: a failed boot left its dump open");
  } else {
    QM_FUZZ_CHECK(native_game_dump != nullptr, "fuzz: a boot without its dump");
  }
  dump_close(native_game_dump);
  free(native_code_info.changed);
  free(native_code_info.before);
  native_code_info = NativeCodeInfo{};
  qmfuzz::clear_guest_memory();
  return 0;
}
