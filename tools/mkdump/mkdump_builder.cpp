/*
 * Assembles synthetic 3DS game images in memory, then writes them to disk or wraps them in
 * compressed frames. build_dump works from the inside out: it compresses the code if asked, packs
 * ExeFS and RomFS, joins them with the ExHeader into an NCCH and, for an NCSD image, puts a header
 * area in front. Offsets are first noted relative to their container and rebased to the file at
 * the end. The Z3DS functions take finished bytes and know nothing of the recipe.
 */
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/runtime.h"
#include "tools/mkdump/mkdump.h"

namespace mkdump {
namespace {

// The put helpers overwrite in place, so the buffer must already reach past the field. They copy
// in host byte order and so rely on a little-endian host.
void put16(Bytes& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }
void put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put64(Bytes& b, size_t at, uint64_t v) { memcpy(&b[at], &v, 8); }
void append32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  put32(b, b.size() - 4, v);
}

// Rounds v up to a multiple of a, which must not be zero: 513 with 512 gives 1024, and 0 stays 0.
size_t align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// A match has len 3 to 18 and dist 3 to 4098, so that len - 3 fits in 4 bits and dist - 3 in 12.
struct Token {
  uint16_t len;  // 0: literal
  uint16_t dist;
  uint8_t lit;
};

}  // namespace

// Each byte depends only on the seed and its index, so a shorter pattern is a prefix of a longer
// one with the same seed.
Bytes pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    // Mostly a slow ramp with runs of noise: both literals and matches.
    out[i] = (x >> 28) < 5 ? uint8_t(x >> 16) : uint8_t((i / 7) ^ (i >> 11));
  }
  return out;
}

// Splits the reversed data into tokens, chooses how many groups to keep, then writes the raw
// start, the stream and the footer. On failure, which includes empty input, *out is left
// untouched.
bool lz_encode_backward(const Bytes& data, uint32_t footer_len, Bytes* out) {
  if (footer_len < 8 || footer_len > 255) return false;
  const size_t n = data.size();
  // The decoder runs from the top of the file down: match forward on the reversed bytes.
  Bytes r(data.rbegin(), data.rend());
  constexpr int kHashBits = 16;
  // head has the latest position for each hash, and prev links a position to the earlier one with
  // the same hash; -1 ends a chain.
  std::vector<int64_t> head(size_t(1) << kHashBits, -1), prev(n, -1);
  auto hash = [&](size_t i) {
    uint32_t v = uint32_t(r[i]) | uint32_t(r[i + 1]) << 8 | uint32_t(r[i + 2]) << 16;
    return (v * 2654435761u) >> (32 - kHashBits);
  };
  auto insert = [&](size_t i) {
    if (i + 3 > n) return;
    uint32_t h = hash(i);
    prev[i] = head[h];
    head[h] = int64_t(i);
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < n;) {
    size_t best = 0, best_dist = 0;
    if (i + 3 <= n) {
      size_t limit = n - i < 18 ? n - i : 18;
      int chain = 0;
      // Chains lead from near to far, so a distance over 4098 ends the search while one below 3 is
      // merely skipped. The limit of 64 steps bounds the time on repetitive data.
      for (int64_t j = head[hash(i)]; j >= 0 && chain < 64; j = prev[j], ++chain) {
        size_t dist = i - size_t(j);
        if (dist > 4098) break;
        if (dist < 3) continue;
        size_t len = 0;
        while (len < limit && r[size_t(j) + len] == r[i + len]) ++len;
        if (len > best) {
          best = len;
          best_dist = dist;
          if (len == limit) break;
        }
      }
    }
    if (best >= 3) {
      tokens.push_back({uint16_t(best), uint16_t(best_dist), 0});
      // Positions inside the match are indexed too, so that later matches can start there.
      for (size_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      tokens.push_back({0, 0, r[i]});
      insert(i);
      ++i;
    }
  }

  // Keep the longest run of whole groups that decodes in place: the running
  // saving at the cut must be the highest reached so far (the output never
  // overtakes unread input), and must pay for the footer.
  const size_t groups = (tokens.size() + 7) / 8;
  int64_t a = 0, top = 0;
  size_t cut = 0, decoded = 0, cut_decoded = 0;
  int64_t cut_a = 0;
  for (size_t g = 0; g <= groups; ++g) {
    if (a >= top) {
      cut = g;
      cut_a = a;
      cut_decoded = decoded;
    }
    if (g == groups) break;
    // A group costs one flag byte, a literal breaks even and a match takes two bytes. Seven
    // literals and a 5-byte match change the saving by -1 + 3 = 2.
    a -= 1;
    for (size_t k = g * 8; k < tokens.size() && k < g * 8 + 8; ++k) {
      if (tokens[k].len) {
        a += tokens[k].len - 2;
        decoded += tokens[k].len;
      } else {
        decoded += 1;
      }
      if (a > top) top = a;
    }
  }
  if (cut == 0 || cut_a < int64_t(footer_len)) return false;

  Bytes s;  // the stream in reading order
  for (size_t g = 0; g < cut; ++g) {
    size_t flag_at = s.size();
    s.push_back(0);
    for (size_t k = g * 8, bit = 0; k < tokens.size() && k < g * 8 + 8; ++k, ++bit) {
      const Token& t = tokens[k];
      if (!t.len) {
        s.push_back(t.lit);
        continue;
      }
      s[flag_at] |= uint8_t(0x80 >> bit);
      // A match of 5 at distance 10 becomes 2 << 12 | 7 = 0x2007, stored as 0x20 then 0x07 in
      // reading order.
      uint32_t v = uint32_t(t.len - 3) << 12 | uint32_t(t.dist - 3);
      s.push_back(uint8_t(v >> 8));
      s.push_back(uint8_t(v));
    }
  }
  // The stream covers the end of the data, so the bytes of the dropped tokens are the first ones
  // of the file and stay uncompressed.
  size_t prefix = n - cut_decoded;
  size_t c = s.size() + footer_len;
  // The length shares a word with footer_len, which takes the top 8 bits, and so must fit in 24.
  if (c >= (1u << 24)) return false;
  out->assign(data.begin(), data.begin() + prefix);
  out->insert(out->end(), s.rbegin(), s.rend());
  out->insert(out->end(), footer_len - 8, 0xFF);
  size_t stored = out->size() + 8;
  append32(*out, footer_len << 24 | uint32_t(c));
  // The growth on decoding, equal to cut_a - footer_len and so not negative after the check above.
  // With n 1000, cut_a 300 and a footer of 8, 708 bytes are stored and this is 292.
  append32(*out, uint32_t(n - stored));
  return true;
}

Bytes build_exheader(const Recipe& recipe) {
  Bytes ex(2048, 0);
  // Sizes come from the uncompressed code. With the defaults, 65536 bytes make 16 pages, which
  // puts the read-only data at 0x110000 and the data at 0x111000.
  uint32_t text_pages =
      recipe.text_pages ? recipe.text_pages : uint32_t(align(recipe.code.size(), 4096) / 4096);
  uint32_t rodata = recipe.rodata_addr ? recipe.rodata_addr : recipe.text_addr + text_pages * 4096;
  uint32_t data = recipe.data_addr ? recipe.data_addr : rodata + recipe.rodata_pages * 4096;
  memcpy(&ex[0], "Quillmere", 9);
  ex[0x0D] = recipe.compress_code ? 1 : 0;
  put16(ex, 0x0E, recipe.remaster);
  put32(ex, 0x10, recipe.text_addr);
  put32(ex, 0x14, text_pages);
  put32(ex, 0x18, recipe.text_bytes ? recipe.text_bytes : uint32_t(recipe.code.size()));
  put32(ex, 0x1C, recipe.stack_size);
  put32(ex, 0x20, rodata);
  put32(ex, 0x24, recipe.rodata_pages);
  put32(ex, 0x30, data);
  put32(ex, 0x34, recipe.data_pages);
  put32(ex, 0x3C, recipe.bss_size);
  put64(ex, 0x200, recipe.program_id);
  ex[0x20F] = recipe.priority;
  return ex;
}

bool build_dump(const Recipe& recipe, Bytes* out, Layout* layout, std::string* why) {
  Layout lay;
  Bytes packed;
  const Bytes* code = &recipe.code;
  if (recipe.compress_code) {
    if (!lz_encode_backward(recipe.code, recipe.footer_len, &packed)) {
      if (why) *why = "the code cannot be compressed in place";
      return false;
    }
    code = &packed;
  }

  // ExeFS: header, then each file aligned to 512 bytes.
  std::vector<std::pair<std::string, const Bytes*>> files;
  for (const ExefsFile& f : recipe.exefs_before) files.emplace_back(f.name, &f.data);
  if (!recipe.omit_code) files.emplace_back(".code", code);
  if (files.size() > 10) {
    if (why) *why = "more than ten ExeFS files";
    return false;
  }
  size_t exefs_bytes = 512;
  for (const auto& f : files) exefs_bytes += align(f.second->size(), 512);
  Bytes exefs;
  exefs.reserve(exefs_bytes);
  exefs.resize(512, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& name = files[i].first;
    const Bytes& data = *files[i].second;
    // Entry offsets count from the end of the 512-byte header. After one 100-byte file, .code has
    // offset 512 and lies 1024 bytes into the ExeFS.
    size_t at = exefs.size() - 512;
    memcpy(&exefs[16 * i], name.data(), name.size() < 8 ? name.size() : 8);
    put32(exefs, 16 * i + 8, uint32_t(at));
    put32(exefs, 16 * i + 12, uint32_t(data.size()));
    if (name == ".code" && !recipe.omit_code) {
      lay.code = at + 512;
      lay.code_stored_size = uint32_t(data.size());
    }
    exefs.insert(exefs.end(), data.begin(), data.end());
    exefs.resize(align(exefs.size(), 512), 0);
  }

  // RomFS: IVFC header, master hash, then level 3 at the next block boundary.
  size_t block = size_t(1) << recipe.ivfc_block_exp;
  Bytes romfs(96, 0);
  if (!recipe.omit_ivfc) memcpy(&romfs[0], "IVFC", 4);
  put32(romfs, 0x04, 0x10000);
  put32(romfs, 0x08, recipe.ivfc_master_hash_size);
  put64(romfs, 0x44, recipe.romfs_level3.size());
  put32(romfs, 0x4C, recipe.ivfc_block_exp);
  // With the default 32-byte hash and 4096-byte blocks, 96 + 32 rounds up to 4096, so level 3
  // starts there.
  romfs.resize(align(96 + recipe.ivfc_master_hash_size, block), 0);
  size_t level3_rel = romfs.size();
  romfs.insert(romfs.end(), recipe.romfs_level3.begin(), recipe.romfs_level3.end());
  romfs.resize(align(romfs.size(), 512), 0);

  Bytes ex = build_exheader(recipe);
  Bytes ncch;
  ncch.reserve(0x200 + ex.size() + align(exefs.size(), 0x1000) + romfs.size());
  ncch.resize(0x200 + ex.size(), 0);
  memcpy(&ncch[0x200], ex.data(), ex.size());
  size_t exefs_off = ncch.size();
  ncch.insert(ncch.end(), exefs.begin(), exefs.end());
  ncch.resize(align(ncch.size(), 0x1000), 0);
  size_t romfs_off = ncch.size();
  ncch.insert(ncch.end(), romfs.begin(), romfs.end());

  memcpy(&ncch[0x100], "NCCH", 4);
  // Sizes and offsets here are in units of 512 bytes. The division is exact because every part was
  // padded to such a boundary.
  put32(ncch, 0x104, uint32_t(ncch.size() / 512));
  put64(ncch, 0x108, recipe.program_id);
  put64(ncch, 0x118, recipe.program_id);
  memcpy(&ncch[0x150], recipe.product_code.data(),
         recipe.product_code.size() < 16 ? recipe.product_code.size() : 16);
  uint8_t digest[32];
  // Covers the first 0x400 of the 2048 bytes copied in, the same length that is stored at 0x180,
  // so the ExHeader must be in place first.
  sha256_buffer(&ncch[0x200], 0x400, digest);
  if (!recipe.exheader_hash_ok) digest[0] ^= 0xFF;
  memcpy(&ncch[0x160], digest, 32);
  put32(ncch, 0x180, 0x400);
  ncch[0x18F] = recipe.no_crypto_flag ? 0x04 : 0x00;
  put32(ncch, 0x1A0, uint32_t(exefs_off / 512));
  put32(ncch, 0x1A4, uint32_t(exefs.size() / 512));
  put32(ncch, 0x1B0, uint32_t(romfs_off / 512));
  put32(ncch, 0x1B4, uint32_t(romfs.size() / 512));

  uint64_t base = 0;
  out->clear();
  if (recipe.ncsd) {
    if (recipe.ncsd_partition_offset < 0x200 || recipe.ncsd_partition_offset % 512) {
      if (why) *why = "the NCSD partition offset must be a multiple of 512 past the header";
      return false;
    }
    base = recipe.ncsd_partition_offset;
    out->reserve(base + ncch.size());
    out->assign(base, 0);
    memcpy(&(*out)[0x100], "NCSD", 4);
    put32(*out, 0x104, uint32_t((base + ncch.size()) / 512));
    put64(*out, 0x108, recipe.program_id);
    put32(*out, 0x120, uint32_t(base / 512));
    put32(*out, 0x124, uint32_t(ncch.size() / 512));
  }
  // Zero means a bare NCCH, since an NCSD offset below 0x200 was refused above.
  if (base == 0) {
    *out = std::move(ncch);
  } else {
    out->insert(out->end(), ncch.begin(), ncch.end());
  }
  lay.ncch = base;
  lay.exheader = base + 0x200;
  lay.exefs = base + exefs_off;
  // Until here the code offset was relative to the ExeFS. It stays 0 when there is no .code entry.
  if (!recipe.omit_code) lay.code += lay.exefs;
  lay.romfs = base + romfs_off;
  lay.level3 = lay.romfs + level3_rel;
  if (layout) *layout = lay;
  return true;
}

// Compresses each piece as an independent frame and notes its two sizes for the table at the end.
// An empty result means failure, as a finished one has at least the 32-byte header.
Bytes z3ds_wrap_frames(const std::vector<Bytes>& frames, bool checksums, int level) {
  uint64_t total = 0;
  for (const Bytes& f : frames) total += f.size();
  Bytes out(32, 0);
  memcpy(&out[0], "Z3DS", 4);
  memcpy(&out[4], "NCSD", 4);
  out[8] = 1;
  put16(out, 10, 32);
  put32(out, 12, 0);
  put64(out, 24, total);
  Bytes table;
  // One context for every frame of every call on this thread: a fresh one
  // costs far more than compressing a small frame.
  static thread_local std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return {};
  for (const Bytes& f : frames) {
    Bytes z(ZSTD_compressBound(f.size()));
    size_t got = ZSTD_compressCCtx(cctx.get(), z.data(), z.size(), f.data(), f.size(), level);
    if (ZSTD_isError(got)) return {};
    out.insert(out.end(), z.begin(), z.begin() + got);
    append32(table, uint32_t(got));
    append32(table, uint32_t(f.size()));
    if (checksums) append32(table, 0);
  }
  append32(out, 0x184D2A5E);
  // The 9 extra bytes are the frame count, the descriptor byte and the closing magic. Three frames
  // give 24 + 9 = 33, or 36 + 9 = 45 with checksums.
  append32(out, uint32_t(table.size() + 9));
  out.insert(out.end(), table.begin(), table.end());
  append32(out, uint32_t(frames.size()));
  out.push_back(checksums ? 0x80 : 0x00);
  append32(out, 0x8F92EAB1);
  return out;
}

Bytes z3ds_wrap(const Bytes& plain, size_t frame_size, bool checksums, int level) {
  std::vector<Bytes> frames;
  // A zero step would keep the loop below from ever advancing.
  if (frame_size == 0) return {};
  for (size_t at = 0; at < plain.size(); at += frame_size) {
    size_t len = plain.size() - at < frame_size ? plain.size() - at : frame_size;
    frames.emplace_back(plain.begin() + at, plain.begin() + at + len);
  }
  // An empty image still gets one empty frame, so the seek table has an entry.
  if (frames.empty()) frames.emplace_back();
  return z3ds_wrap_frames(frames, checksums, level);
}

bool write_file(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector's data() may be null, which fwrite must not get.
  bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first so that the file is closed even after a short write, and its own result
  // catches data that failed to flush.
  return fclose(f) == 0 && ok;
}

// The layout is filled in before the file is written, so it is set even when only the writing
// fails.
bool write_dump(const Recipe& recipe, const std::string& path, Layout* layout, std::string* why) {
  Bytes image;
  if (!build_dump(recipe, &image, layout, why)) return false;
  if (!write_file(path, image)) {
    if (why) *why = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace mkdump
