// IPS and BPS patches over whole files in memory. Patches come from mods
// people download, so every bound is worked out in 64 bits and nothing is
// allocated before the sizes have been checked.
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mods/patches_internal.h"

namespace {

uint32_t BigEndian(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A BPS number; the value reached so far when the patch ends inside it.
// Values wrap at 32 bits like the format's writers' own.
uint32_t ReadNumber(std::span<const uint8_t> patch, size_t& pos) {
  uint32_t value = 0, scale = 1;
  while (pos < patch.size()) {
    uint8_t b = patch[pos++];
    value += uint32_t(b & 0x7F) * scale;
    if (b & 0x80) break;
    scale <<= 7;
    value += scale;
  }
  return value;
}

// Moves a relative offset by a signed offset number.
int64_t MoveOffset(int64_t offset, uint32_t n) {
  int64_t step = int64_t(n >> 1);
  return n & 1 ? offset - step : offset + step;
}

// out[to + k] = out[from + k] for k = 0 .. len-1 with from < to, front to back,
// so a copy that overlaps its own output repeats the bytes it has just written.
void TargetCopy(uint8_t* out, uint64_t from, uint64_t to, uint64_t len) {
  if (from + len <= to) {
    memcpy(out + to, out + from, len);
    return;
  }
  // The copy repeats out[from .. to) with period to - from; each pass may read
  // back as far as everything written so far, so the chunks double.
  uint64_t period = to - from, done = 0;
  while (done < len) {
    uint64_t n = len - done < period ? len - done : period;
    memcpy(out + to + done, out + to + done - period, n);
    done += n;
    period *= 2;
  }
}

// The BPS source: a copy of data made length bytes long. A large one asks for
// huge pages, as faulting in a code file's worth of small pages can cost more
// than the whole patch. Null when memory runs out.
struct FreeDeleter {
  void operator()(uint8_t* p) const { free(p); }
};
std::unique_ptr<uint8_t[], FreeDeleter> CopySource(const std::vector<uint8_t>& data,
                                                   uint64_t length) {
  constexpr size_t kHugePage = size_t(2) << 20;
  void* p = nullptr;
  if (length >= kHugePage) {
    if (posix_memalign(&p, kHugePage, length) != 0) return nullptr;
    madvise(p, length, MADV_HUGEPAGE);
  } else if (!(p = malloc(length ? length : 1))) {
    return nullptr;
  }
  std::unique_ptr<uint8_t[], FreeDeleter> copy(static_cast<uint8_t*>(p));
  const uint64_t kept = std::min<uint64_t>(data.size(), length);
  if (kept) memcpy(copy.get(), data.data(), kept);
  if (length > kept) memset(copy.get() + kept, 0, length - kept);
  return copy;
}

}  // namespace

uint32_t PatchCrc32(std::span<const uint8_t> bytes) {
  return uint32_t(crc32_z(0, bytes.data(), bytes.size()));
}

bool ApplyIpsPatch(std::span<const uint8_t> patch, std::vector<uint8_t>& data) {
  const uint8_t* p = patch.data();
  const uint64_t n = patch.size();
  if (n < 8 || memcmp(p, "PATCH", 5) != 0) {
    fprintf(stderr, "qm: not an IPS patch\n");
    return false;
  }
  if (n == 8) return true;
  uint64_t pos = 5;
  for (;;) {
    if (memcmp(p + pos, "EOF", 3) == 0) return true;
    if (n - pos < 5) return false;
    uint64_t offset = BigEndian(p + pos, 3);
    uint64_t size = BigEndian(p + pos + 3, 2);
    pos += 5;
    if (size != 0) {
      if (offset + size > data.size() || pos + size > n) return false;
      memcpy(data.data() + offset, p + pos, size);
      pos += size;
    } else {
      if (pos + 3 > n) return false;
      uint64_t run = BigEndian(p + pos, 2);
      if (offset + run > data.size()) return false;
      if (run) memset(data.data() + offset, p[pos + 2], run);
      pos += 3;
    }
    // What is left is at most the end marker.
    if (pos + 3 >= n) return true;
  }
}

uint64_t BpsTargetSize(std::span<const uint8_t> patch) {
  size_t pos = 4;
  ReadNumber(patch, pos);
  return ReadNumber(patch, pos);
}

bool ApplyBpsPatch(std::span<const uint8_t> patch, std::vector<uint8_t>& data,
                   uint64_t max_target) {
  if (patch.size() < 4 || memcmp(patch.data(), "BPS1", 4) != 0) {
    fprintf(stderr, "qm: not a BPS patch\n");
    return false;
  }
  size_t pos = 4;
  const uint64_t source_size = ReadNumber(patch, pos);
  const uint64_t target_size = ReadNumber(patch, pos);
  const uint32_t metadata_size = ReadNumber(patch, pos);

  // A growing target makes the data the target's length; otherwise the data
  // keeps its own. Everything is checked against that length first.
  const uint64_t length = target_size > source_size ? target_size : data.size();
  if (source_size > length || patch.size() < 12 || target_size > length || metadata_size != 0 ||
      target_size > max_target) {
    fprintf(stderr, "qm: BPS patch: sizes do not fit\n");
    return false;
  }
  const uint8_t* tail = patch.data() + patch.size() - 12;
  const auto source = CopySource(data, length);
  if (!source) return false;
  const uint8_t* src = source.get();
  if (PatchCrc32({src, size_t(source_size)}) != LittleEndian32(tail)) {
    fprintf(stderr, "qm: BPS patch: made for another file\n");
    return false;
  }

  // The output is written over the data from the front. Everything below the
  // output position has been written; what lies above still counts as zero.
  data.resize(length);
  uint8_t* out = data.data();
  const uint64_t actions_end = patch.size() - 12;
  uint64_t output = 0;
  int64_t source_rel = 0, target_rel = 0;
  while (pos < actions_end) {
    const uint32_t command = ReadNumber(patch, pos);
    const uint64_t len = (uint64_t(command) >> 2) + 1;
    if (output + len > length) return false;
    switch (command & 3) {
      case 0:  // source read
        memcpy(out + output, src + output, len);
        break;
      case 1:  // target read
        if (pos + len > patch.size()) return false;
        memcpy(out + output, patch.data() + pos, len);
        pos += len;
        break;
      case 2:  // source copy
        source_rel = MoveOffset(source_rel, ReadNumber(patch, pos));
        if (source_rel < 0 || uint64_t(source_rel) + len > length) return false;
        memcpy(out + output, src + source_rel, len);
        source_rel += int64_t(len);
        break;
      default:  // target copy
        target_rel = MoveOffset(target_rel, ReadNumber(patch, pos));
        if (target_rel < 0 || uint64_t(target_rel) + len > length) return false;
        if (uint64_t(target_rel) >= output) {
          memset(out + output, 0, len);  // reads only bytes not yet written
        } else {
          TargetCopy(out, uint64_t(target_rel), output, len);
        }
        target_rel += int64_t(len);
        break;
    }
    output += len;
  }
  if (output < length) memset(out + output, 0, length - output);
  if (PatchCrc32({out, size_t(target_size)}) != LittleEndian32(tail + 4)) {
    fprintf(stderr, "qm: BPS patch: the result does not match\n");
    return false;
  }
  return true;
}
