// The texture pack's zip reader on any file, unpacking into a folder of its
// own. Nothing is written outside that folder, nothing in it is a link, and
// no entry writes more than its directory entry declares; a refusal says
// why, and only a whole unpack leaves the folder's download marker.
//
// Input: the zip file's bytes.
#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

// Above this many declared bytes in all, an input is not unpacked: every run
// would write that much for nothing that a smaller zip does not reach.
constexpr uint64_t kDeclaredMax = 32ull << 20;

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The sizes all directory entries declare together, or 0 for no directory
// (a directory that ends early is refused before anything is written).
uint64_t declared_total(const uint8_t* data, size_t size) {
  if (size < 22) return 0;
  const size_t tail = size < 22 + 65535 ? size : 22 + 65535;
  for (size_t i = size - 22 + 1; i-- > size - tail;) {
    if (le(data + i, 4) != 0x06054B50) continue;
    const uint32_t entries = le(data + i + 10, 2), dir_size = le(data + i + 12, 4),
                   dir_at = le(data + i + 16, 4);
    if (uint64_t(dir_at) + dir_size > size) return 0;
    uint64_t total = 0;
    size_t pos = dir_at;
    for (uint32_t k = 0; k < entries; ++k) {
      if (pos + 46 > uint64_t(dir_at) + dir_size) return total;
      total += le(data + pos + 24, 4);
      pos += 46 + le(data + pos + 28, 2) + le(data + pos + 30, 2) + le(data + pos + 32, 2);
    }
    return total;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t declared = declared_total(data, size);
  if (declared > kDeclaredMax) return -1;  // not kept in the corpus
  static const std::string root = qmfuzz::scratch_file("zip");
  static const std::string zip = root + "/in.zip";
  static const std::string out = root + "/out";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(out, ec);
  if (!qmfuzz::write_file(zip, data, size)) qmfuzz::fail("fuzz: cannot write %s", zip.c_str());

  std::string error;
  bool ok;
  {
    qmfuzz::StderrCapture quiet;
    ok = QM::UnpackPackZip(zip, out, "https://example.invalid/pack.zip", error);
  }
  QM_FUZZ_CHECK(ok == error.empty(), "fuzz: unpacked %d with the error \"%s\"", ok, error.c_str());

  uint64_t written = 0;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string path = it->path();
    QM_FUZZ_CHECK(path == zip || path == out || path.compare(0, out.size() + 1, out + "/") == 0,
                  "fuzz: %s was written outside the folder", path.c_str());
    QM_FUZZ_CHECK(!it->is_symlink(), "fuzz: %s is a link", path.c_str());
    if (path != zip && it->is_regular_file()) written += it->file_size();
  }
  QM_FUZZ_CHECK(!ec, "fuzz: the folder could not be walked: %s", ec.message().c_str());
  const bool marked = fs::exists(out + "/" + QM::kDownloadMarkerName, ec);
  QM_FUZZ_CHECK(marked == ok, "fuzz: unpacked %d, marker %d", ok, marked);
  const uint64_t marker_bytes = ok ? fs::file_size(out + "/" + QM::kDownloadMarkerName, ec) : 0;
  QM_FUZZ_CHECK(written - marker_bytes <= declared, "fuzz: %llu bytes written for %llu declared",
                (unsigned long long)(written - marker_bytes), (unsigned long long)declared);
  return 0;
}
