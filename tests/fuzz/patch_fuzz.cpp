// IPS and BPS patches and a replacement code.bin against the game's code, as
// the boot hands them over: a mod folder with one file, over a code buffer
// of exactly the size the boot gives. A refusal leaves the code and its size
// as they were; a patched code fits the boot's room. The patch is also
// applied alone and checked against a plain model of the format, byte by
// byte: what the patcher makes is what the patch says.
//
// Input: the file's kind (byte 0: 0 code.ips, 1 code.bps, 2 code.bin,
// 3 exefs/code.bps), the code's size and the room after it (two 16-bit
// little-endian values, each below 8192), then the file's bytes.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mods/patches_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/patch_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- the model: one byte at a time, every bound checked as it is met ----

uint32_t model_number(const Bytes& p, size_t& pos) {
  uint32_t value = 0, scale = 1;
  while (pos < p.size()) {
    const uint8_t b = p[pos++];
    value += uint32_t(b & 0x7F) * scale;
    if (b & 0x80) break;
    scale <<= 7;
    value += scale;
  }
  return value;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<Bytes> model_ips(const Bytes& p, Bytes data) {
  if (p.size() < 8 || memcmp(p.data(), "PATCH", 5) != 0) return std::nullopt;
  size_t pos = 5;
  // Three bytes or fewer left count as the end marker, whatever they hold.
  while (p.size() - pos > 3) {
    if (memcmp(&p[pos], "EOF", 3) == 0) return data;
    if (p.size() - pos < 5) return std::nullopt;
    const size_t offset = size_t(p[pos]) << 16 | size_t(p[pos + 1]) << 8 | p[pos + 2];
    const size_t size = size_t(p[pos + 3]) << 8 | p[pos + 4];
    pos += 5;
    if (size) {
      if (offset + size > data.size() || pos + size > p.size()) return std::nullopt;
      for (size_t i = 0; i < size; ++i) data[offset + i] = p[pos + i];
      pos += size;
    } else {
      if (pos + 3 > p.size()) return std::nullopt;
      const size_t run = size_t(p[pos]) << 8 | p[pos + 1];
      if (offset + run > data.size()) return std::nullopt;
      for (size_t i = 0; i < run; ++i) data[offset + i] = p[pos + 2];
      pos += 3;
    }
  }
  return data;
}

std::optional<Bytes> model_bps(const Bytes& p, const Bytes& data, uint64_t max_target) {
  if (p.size() < 4 || memcmp(p.data(), "BPS1", 4) != 0) return std::nullopt;
  size_t pos = 4;
  const uint64_t source_size = model_number(p, pos);
  const uint64_t target_size = model_number(p, pos);
  const uint32_t metadata = model_number(p, pos);
  const uint64_t length = target_size > source_size ? target_size : data.size();
  if (source_size > length || target_size > length || p.size() < 12 || metadata != 0 ||
      target_size > max_target)
    return std::nullopt;
  Bytes source = data;
  source.resize(length, 0);
  if (PatchCrc32({source.data(), size_t(source_size)}) != le32(&p[p.size() - 12]))
    return std::nullopt;
  Bytes out(length, 0);
  uint64_t at = 0;
  int64_t source_rel = 0, target_rel = 0;
  auto moved = [](int64_t rel, uint32_t n) {
    return n & 1 ? rel - int64_t(n >> 1) : rel + int64_t(n >> 1);
  };
  while (pos < p.size() - 12) {
    const uint32_t command = model_number(p, pos);
    const uint64_t len = (uint64_t(command) >> 2) + 1;
    if (at + len > length) return std::nullopt;
    switch (command & 3) {
      case 0:
        for (uint64_t k = 0; k < len; ++k) out[at + k] = source[at + k];
        break;
      case 1:
        if (pos + len > p.size()) return std::nullopt;
        for (uint64_t k = 0; k < len; ++k) out[at + k] = p[pos + k];
        pos += len;
        break;
      case 2:
        source_rel = moved(source_rel, model_number(p, pos));
        if (source_rel < 0 || uint64_t(source_rel) + len > length) return std::nullopt;
        for (uint64_t k = 0; k < len; ++k) out[at + k] = source[uint64_t(source_rel) + k];
        source_rel += int64_t(len);
        break;
      default:
        target_rel = moved(target_rel, model_number(p, pos));
        if (target_rel < 0 || uint64_t(target_rel) + len > length) return std::nullopt;
        // Bytes not yet written read as zeros.
        for (uint64_t k = 0; k < len; ++k) out[at + k] = out[uint64_t(target_rel) + k];
        target_rel += int64_t(len);
        break;
    }
    at += len;
  }
  if (PatchCrc32({out.data(), size_t(target_size)}) != le32(&p[p.size() - 8])) return std::nullopt;
  return out;
}

// ---- the boot's view ----

void check_alone(const qmfuzz::PatchInput& in, const Bytes& code, uint64_t carried) {
  Bytes data = code;
  data.resize(carried, 0);
  if (in.kind == qmfuzz::kPatchIps) {
    const std::optional<Bytes> want = model_ips(in.file, data);
    const bool ok = ApplyIpsPatch(in.file, data);
    QM_FUZZ_CHECK(ok == want.has_value(), "fuzz: IPS applied %d, the model %d", ok,
                  want.has_value());
    QM_FUZZ_CHECK(!ok || data == *want, "fuzz: the IPS patch made other bytes than the model");
  } else if (in.kind == qmfuzz::kPatchBps || in.kind == qmfuzz::kPatchExefsBps) {
    const std::optional<Bytes> want = model_bps(in.file, data, carried);
    const bool ok = ApplyBpsPatch(in.file, data, carried);
    QM_FUZZ_CHECK(ok == want.has_value(), "fuzz: BPS applied %d, the model %d", ok,
                  want.has_value());
    QM_FUZZ_CHECK(!ok || data == *want,
                  "fuzz: the BPS patch made other bytes than the model (%zu, %zu)", data.size(),
                  want->size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qmfuzz::PatchInput in = qmfuzz::read_patch_input(data, size);
  const Bytes code = qmfuzz::patch_input_code(in.code_size);
  const uint64_t carried = uint64_t(in.code_size) + in.room;
  qmfuzz::StderrCapture quiet;
  check_alone(in, code, carried);

  static const std::string root = qmfuzz::scratch_file("mod") + "/";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string path = root + qmfuzz::patch_file_name(in.kind);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (!qmfuzz::write_file(path, in.file.data(), in.file.size()))
    qmfuzz::fail("fuzz: cannot write %s", path.c_str());

  // The boot's buffer: the code, then the room, nothing more.
  uint8_t* buffer = static_cast<uint8_t*>(malloc(carried ? carried : 1));
  if (!code.empty()) memcpy(buffer, code.data(), code.size());
  if (carried > code.size()) memset(buffer + code.size(), 0, carried - code.size());
  uint8_t* given = buffer;
  uint32_t code_size = in.code_size;
  const int rc = LoadModCodeFrom({root}, &buffer, &code_size, uint32_t(carried));
  if (rc <= 0) {
    QM_FUZZ_CHECK(buffer == given && code_size == in.code_size,
                  "fuzz: a refusal (%d) changed the code", rc);
    QM_FUZZ_CHECK(code.empty() || memcmp(buffer, code.data(), code.size()) == 0,
                  "fuzz: a refusal (%d) changed the code's bytes", rc);
  } else {
    QM_FUZZ_CHECK(code_size <= carried, "fuzz: %u bytes of code for a room of %llu", code_size,
                  (unsigned long long)carried);
    // The boot copies this many bytes out of the buffer.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < code_size; ++i) sum = uint8_t(sum + buffer[i]);
  }
  free(buffer);
  return 0;
}
