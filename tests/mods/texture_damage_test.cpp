// Damaged input from packs: cut and corrupted PNG files and pack.json texts,
// and file names with too many digits. Also built with AddressSanitizer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "tests/mods/texture_test_util.h"

namespace {

using textest::TexName;

// Feeds cut, corrupted and oversized input to the PNG reader, the pack.json reader, the file name
// parsers and the hashing and detiling code. Damage may go unnoticed by a decoder, so the tests
// mostly accept either a refusal or a picture whose buffer fits its size, and several loops check
// only that the calls return without a bad memory access. The random generators have fixed seeds,
// so a failing round comes back on the next run. One test takes damaged files the whole way, from
// adding a pack through lookup to the fetched picture.
class DamageTest : public textest::TexturePackTest {};

// PNG stores numbers with the highest byte first: 16 becomes 00 00 00 10 in hex.
void PutBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(uint8_t(x >> (8 * i)));
}

void Chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(png, uint32_t(data.size()));
  // The checksum covers the type and the data but not the length, so the start is taken after the
  // length is written. For the 13 bytes of IHDR the length says 13 and the checksum runs over 17.
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutBe32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A PNG whose header claims the given size, with next to no pixel data.
std::vector<uint8_t> HeaderOnlyPng(uint32_t w, uint32_t h) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, w);
  PutBe32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  // Chunk writes matching checksums, so the header is well formed and only the size it claims is
  // out of the ordinary.
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  Chunk(png, "IEND", {});
  return png;
}

bool Read(const std::string& path, const std::vector<uint8_t>& bytes, PackPicture* p) {
  std::remove(path.c_str());  // a new file: truncating one in place is slow on some file systems
  textest::WriteBytes(path, bytes);
  return ReadPackPng(path, true, p);
}

TEST_F(DamageTest, CutAndCorruptedPngs) {
  std::vector<uint8_t> good = textest::EncodePng(textest::GradientRgba(16, 12, 3), 16, 12);
  std::string path = dir_.file("t.png");
  PackPicture p;
  ASSERT_TRUE(Read(path, good, &p));
  for (size_t n = 0; n < good.size(); ++n) {
    PackPicture cut;
    // A cut near the end may still decode. If it does, the buffer must have the full 16 * 12 * 4 =
    // 768 bytes.
    if (Read(path, std::vector<uint8_t>(good.begin(), good.begin() + n), &cut)) {
      EXPECT_EQ(cut.pixels.size(), 16u * 12 * 4) << n;
    }
  }
  std::mt19937 rng(47);
  for (int i = 0; i < 1500; ++i) {
    std::vector<uint8_t> bad = good;
    // Changes one to four bytes. The XOR value lies in 1..255 and is never 0, so each step really
    // alters its byte.
    for (int k = 1 + int(rng() % 4); k > 0; --k) bad[rng() % bad.size()] ^= uint8_t(1 + rng() % 255);
    PackPicture q;
    if (Read(path, bad, &q)) {
      // Compared with the size the reader reports, not with 16 x 12, as the damage may have hit
      // the header.
      EXPECT_EQ(q.pixels.size(), size_t(q.width) * q.height * 4);
    }
  }
}

TEST_F(DamageTest, PngHeaderIsCheckedBeforeDecoding) {
  std::string path = dir_.file("big.png");
  // 16385 is one more than the longest side accepted below. 8192 x 8193 keeps both sides under
  // that, so there it is the 67,117,056 pixels together that are too many.
  const uint32_t refused[][2] = {{60000, 60000}, {16385, 4}, {4, 16385}, {8192, 8193}, {0, 8}};
  for (auto& s : refused) {
    PackPicture p;
    EXPECT_FALSE(Read(path, HeaderOnlyPng(s[0], s[1]), &p)) << s[0] << "x" << s[1];
    EXPECT_TRUE(p.pixels.empty());
  }
  PackPicture wide;
  EXPECT_TRUE(Read(path, textest::EncodePng(textest::GradientRgba(16384, 4, 1), 16384, 4), &wide));
  EXPECT_EQ(wide.width, 16384u);
}

TEST_F(DamageTest, DamagedFilesThroughTheWorkers) {
  const char* json = R"({"options": {"use_new_hash": true}})";
  std::string pack = dir_.path() + "/pack";
  textest::WriteBytes(pack + "/pack.json", std::vector<uint8_t>(json, json + strlen(json)));
  std::vector<uint8_t> good = textest::EncodePng(textest::GradientRgba(8, 8, 3), 8, 8);
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> guests;
  for (uint32_t i = 0; i < 40; ++i) {
    std::vector<uint8_t> bad = good;
    // Odd files are cut to a shorter length, possibly to nothing. Even ones get one changed byte
    // after the 8-byte signature, so they still start like a PNG.
    if (i % 2) bad.resize(rng() % bad.size());
    else bad[8 + rng() % (bad.size() - 8)] ^= 0x5A;
    guests.push_back(textest::RandomBytes(8 * 8 * 4, 900 + i));
    // The name carries the hash of the guest texture's 256 bytes, the kind of hash that pack.json
    // asks for, so the lookup below finds this file.
    textest::WriteBytes(pack + "/" + TexName(8, 8, CityHash64(guests.back().data(), 256), 0), bad);
  }
  testing::internal::CaptureStderr();
  ASSERT_EQ(TexturePackAdd(pack.c_str()), 0);
  TexturePackStart();
  for (uint32_t i = 0; i < guests.size(); ++i) {
    // The lookup goes by hash and size, so damaged files get a key as well. The damage shows only
    // in the fetch, which gives -1 or an 8 x 8 picture.
    uint64_t key = TexturePackLookup(guests[i].data(), 8, 8, 0, i, nullptr);
    ASSERT_NE(key, 0u);
    const uint8_t* px;
    uint32_t w, h;
    int r = textest::FetchReady(key, 0, nullptr, &px, &w, &h);
    EXPECT_TRUE(r == -1 || (r == 1 && w == 8 && h == 8)) << r;
    // Only a picture that was handed out is reported as uploaded.
    if (r == 1) TexturePackUploaded(key);
  }
  testing::internal::GetCapturedStderr();
}

TEST(TextureBytes, ReadNoFurtherThanTheTexture) {
  // Buffers of exactly the texture's size, so that a read past it is caught.
  const uint32_t sizes[][2] = {{8, 8}, {12, 16}, {16, 8}, {8, 4}};
  for (uint32_t fmt = 0; fmt < 14; ++fmt) {
    for (auto& s : sizes) {
      std::vector<uint8_t> tex = textest::RandomBytes(TextureGuestBytes(s[0], s[1], fmt), fmt);
      TextureLegacyHash(tex.data(), s[0], s[1], fmt);
      // The output is 4 bytes for each pixel whatever the format, so 12 x 16 needs 768.
      std::vector<uint8_t> pic(size_t(s[0]) * s[1] * 4);
      DetileTexture(tex.data(), s[0], s[1], fmt, true, false, pic.data());
    }
  }
}

TEST(PackJsonDamage, PrefixesAndCorruption) {
  std::string text = R"({
    "author": "someone",
    "options": {
        "flip_png_files": false,
        "use_new_hash": true
    }
})";
  // The last round takes the whole text. What a cut text gives is left open, since the key or its
  // value may be gone.
  for (size_t n = 0; n <= text.size(); ++n) {
    std::string cut = text.substr(0, n);
    PackJsonBool(cut, "use_new_hash", false);
    PackJsonBool(cut, "flip_png_files", true);
  }
  // The fallback is false, so true can only come from the text.
  EXPECT_TRUE(PackJsonBool(text, "use_new_hash", false));
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string bad = text.substr(0, rng() % (text.size() + 1));
    // An empty prefix has to be skipped, as the remainder by its size would divide by zero.
    for (int k = 0; k < 3 && !bad.empty(); ++k) bad[rng() % bad.size()] = char(rng());
    PackJsonBool(bad, "use_new_hash", false);
    PackJsonBool(bad, "flip_png_files", true);
  }
}

TEST_F(DamageTest, DamagedPackJsonFilesAndNames) {
  std::string pack = dir_.path() + "/pack";
  // The text breaks off inside the key, so the option counts as not set, as the last check before
  // the random names expects.
  textest::WriteBytes(pack + "/pack.json", {'{', '"', 'u', 's', 'e', '_', 'n', 'e', 'w', '_'});
  const char* names[] = {
      "tex1_8x8_1FFFFFFFFFFFFFFFF_0.png",
      "tex1_8x8_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF_0.png",
      "tex1_99999999999999999999999999x8_AB_0.png",
      "tex1_8x8_AB_99999999999999999999999999999999.png",
      "tex1_8x8_AB_0_mip",
      "tex1_8x8_AB_0_mip0",
      "tex1_8x.png",
      "tex1_.png",
      "tex1_8x8_1234_5.png",
  };
  // Empty files are enough, because adding a pack goes by names. Only the last name is well
  // formed, hence an index of one.
  for (const char* n : names) textest::WriteBytes(pack + "/" + n, {});
  testing::internal::CaptureStderr();
  ASSERT_EQ(TexturePackAdd(pack.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(TexturePackIndexSize(), 1u);
  EXPECT_FALSE(TexturePackUseNewHash());

  std::mt19937 rng(3);
  const char alphabet[] = "0123456789abcdefABCDEFx_.pngmi";
  for (int i = 0; i < 20000; ++i) {
    std::string name = "tex1_";
    // Up to 47 characters; the - 1 leaves out the terminator of the alphabet.
    for (int k = int(rng() % 48); k > 0; --k) name += alphabet[rng() % (sizeof alphabet - 1)];
    TextureFileName f;
    uint32_t w, h;
    ParseTextureFileName(name.c_str(), &f);
    ParseTextureFileSize(name.c_str(), &w, &h);
  }
}

}  // namespace
