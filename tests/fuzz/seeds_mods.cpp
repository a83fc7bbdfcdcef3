// Seeds of the mods' targets: IPS and BPS patches from the patch tests'
// writers, texture packs with PNG files as libpng writes them, and music
// files from the music tests' WAV writer and the command-line encoders.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/patch_input.h"
#include "tests/fuzz/seeds.h"
#include "tests/fuzz/texpack_input.h"
#include "tests/mods/patch_builder.h"
#include "tests/mods/png_bytes.h"
#include "tests/mods/wav_bytes.h"

namespace qmfuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// code_size and room must stay below kPatchCodeMax (8192): the target reads them back modulo that,
// so a larger value would give the patch other code than it was made for.
void patch_seed(const char* name, uint8_t kind, uint32_t code_size, uint32_t room,
                const Bytes& file) {
  PatchInput p;
  p.kind = kind;
  p.code_size = code_size;
  p.room = room;
  p.file = file;
  put_seed("patch", name, patch_input_bytes(p));
}

void patch_seeds() {
  using qmtest::BpsWriter;
  using qmtest::IpsWriter;
  // The target builds the same bytes for a size of 4096, so the source checksum of the BPS patches
  // can match. The room adds 512 zeros, 4608 bytes in all.
  const Bytes code = patch_input_code(4096);
  Bytes carried = code;
  carried.resize(4096 + 512);
  // The record at 4100 lies past the 4096 bytes of code, in the room.
  patch_seed("ips", kPatchIps, 4096, 512,
             IpsWriter().record(0x10, {1, 2, 3}).run(0x100, 40, 0xAB).record(4100, {9}).finish());
  patch_seed("ips_open", kPatchIps, 100, 0, IpsWriter().record(98, {7, 7}).unterminated());
  // The data a BPS applies to is the code with its room.
  BpsWriter full(carried, carried.size());
  // The first target_copy starts at 60 and so spans the output of three commands: the last 4 bytes
  // of the source_read, the 3 new ones and 93 of the source_copy.
  full.source_read(64)
      .target_read({'n', 'e', 'w'})
      .source_copy(1000, 200)
      .target_copy(60, 100)
      .target_copy(300, 64);
  patch_seed("bps", kPatchBps, 4096, 512, full.finish_modelled());
  // The target is smaller than the source, and the lengths 1000, 500, 300 and 200 add up to its
  // 2000 bytes. A source_read reads at the output's own position, so the closing one takes source
  // bytes 1800 to 1999.
  BpsWriter shrink(carried, 2000);
  shrink.source_copy(2000, 1000)
      .target_copy(10, 500)
      .target_read(Bytes(300, 0x5A))
      .source_read(200);
  patch_seed("bps_shrink", kPatchExefsBps, 4096, 512, shrink.finish_modelled());
  // Only three bytes are written when the copy of 4000 from 0 starts, so it reads what it has just
  // made and repeats 1, 2, 3. A patcher that copied the block at once would get other bytes.
  BpsWriter repeat(carried, carried.size());
  repeat.target_read({1, 2, 3}).target_copy(0, 4000).source_copy(4096, 512);
  patch_seed("bps_repeat", kPatchBps, 4096, 512, repeat.finish_modelled());
  // The replacement is 96 bytes shorter than the code, so the size has to shrink with it.
  patch_seed("code_bin", kPatchCodeBin, 4096, 512, patch_input_code(4000));
}

Bytes png_of(uint32_t w, uint32_t h, uint8_t seed) {
  Bytes rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 13 + seed);
  Bytes out = qmtest::png_bytes(rgba, w, h);
  if (out.empty()) fail("fuzz: no PNG");
  return out;
}

// content is the file's text for a JSON entry and the target path for a link; textures and folders
// leave it empty.
TexpackEntry entry(uint8_t kind, const std::string& name, const std::string& content = "") {
  return TexpackEntry{kind, name, Bytes(content.begin(), content.end())};
}

void texpack_seeds() {
  TexpackInput t;
  t.entries = {
      entry(kTexpackTexture, "tex1_8x8_0FF65C8E661011EC_0.png"),
      entry(kTexpackTexture, "world/tex1_16x16_56FE01C8009B7DD6_13.png"),
      entry(kTexpackTexture, "world/tex1_16x16_00000000DEADBEEF_2_mip1.png"),
      entry(kTexpackJson, "x", "{\n  \"use_new_hash\": true,\n  \"flip_png_files\" : false\n}\n"),
      entry(kTexpackFolder, "empty/deeper"),
      entry(kTexpackLink, "tex1_8x8_0123456789ABCDEF_0.png",
            "../outside/tex1_8x8_0123456789ABCDEF_0.png"),
      entry(kTexpackLink, "world/tex1_8x8_1111111111111111_0.png",
            "../tex1_8x8_0FF65C8E661011EC_0.png"),
      entry(kTexpackLink, "up", ".."),
  };
  t.png = png_of(16, 16, 1);
  put_seed("texpack", "pack", texpack_input_bytes(t));
  // Only the first two textures stay. At 64x32 the picture is 8 by 4 times the size in the 8x8
  // name and 4 by 2 times that in the 16x16 one, so width and height scale differently.
  t.entries.resize(2);
  t.png = png_of(64, 32, 2);
  put_seed("texpack", "halved", texpack_input_bytes(t));
  t.entries = {entry(kTexpackTexture, "tex1_1x1_1_0.png"),
               entry(kTexpackJson, "a/b", "{\"use_new_hash\":false}")};
  t.png = png_of(1, 1, 3);
  put_seed("texpack", "tiny", texpack_input_bytes(t));
}

// The low two bits of form number the format in these seeds: 0 .ogg, 1 WAV, 2 .mp3, 3 .flac.
void music_seed(const std::string& name, uint8_t form, const std::string& file) {
  Bytes b = {form};
  b.insert(b.end(), file.begin(), file.end());
  put_seed("music", name, b);
}

// The WAV made into another format by an encoder on PATH; empty without one.
std::string encoded(const std::string& wav, const std::string& ext,
                    std::string (*command)(const std::string& in, const std::string& out)) {
  const std::string in = scratch_file("seed.wav"), out = scratch_file("seed" + ext);
  write_file(in, wav.data(), wav.size());
  if (system((command(in, out) + " >/dev/null 2>&1").c_str()) != 0) return "";
  const Bytes bytes = read_file(out);
  return std::string(bytes.begin(), bytes.end());
}

void music_seeds() {
  using musictest::Tone;
  using musictest::WavBytes;
  const std::string mono = WavBytes(8000, 1, Tone(600, 1, 8000), 14, 400);
  const std::string stereo = WavBytes(22050, 2, Tone(800, 2, 22050));
  music_seed("wav_loop", 1, mono);
  music_seed("wav_stereo", 1 | 4, stereo);
  music_seed("wav_resampled", 1, WavBytes(96000, 2, Tone(3000, 2, 96000)));
  using Command = std::string (*)(const std::string&, const std::string&);
  const struct {
    const char* name;
    uint8_t form;
    const char* ext;
    Command command;
  } tools[] = {
      {"ogg_tags", 0 | 4, ".ogg",
       [](const std::string& in, const std::string& out) {
         // This loop is given by start and length, 28 and 300, so it ends at 328; the FLAC one
         // gives its start and end.
         return "oggenc -Q -q 0 -c LOOPSTART=28 -c LOOPLENGTH=300 -o '" + out + "' '" + in + "'";
       }},
      {"mp3", 2, ".mp3",
       [](const std::string& in, const std::string& out) {
         return "lame --quiet -b 8 --resample 8 '" + in + "' '" + out + "'";
       }},
      {"flac_tags", 3, ".flac",
       [](const std::string& in, const std::string& out) {
         return "flac -s -f --tag=LOOPSTART=14 --tag=LOOPEND=500 -o '" + out + "' '" + in + "'";
       }},
  };
  for (const auto& t : tools) {
    const std::string file = encoded(stereo, t.ext, t.command);
    if (file.empty()) {
      fprintf(stderr, "qm_fuzz_seeds: no encoder for %s: the music target starts without it\n",
              t.ext);
      // Costs this format only: the other encoders are still tried, and the WAV seeds above need
      // none.
      continue;
    }
    music_seed(t.name, t.form, file);
  }
}

}  // namespace

void mods_seeds() {
  patch_seeds();
  texpack_seeds();
  music_seeds();
}

}  // namespace qmfuzz
