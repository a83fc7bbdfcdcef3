// Seeds of the file targets, made by the test builders and the code that
// writes each format: qm_fuzz_seeds <folder> writes <folder>/<target>. The
// dump, boot and INI seeds are here, the others in seeds_*.cpp.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/fuzz/boot_input.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seeds.h"
#include "tools/mkdump/mkdump.h"

namespace {

using mkdump::Bytes;

std::string g_out;

void put(const std::string& target, const std::string& name, const Bytes& data) {
  qmfuzz::put_seed(target, name, data);
}

// A recipe that cannot be built ends the run with the builder's reason instead of leaving a seed
// out.
Bytes built(const mkdump::Recipe& r) {
  Bytes out;
  std::string why;
  if (!mkdump::build_dump(r, &out, nullptr, &why)) qmfuzz::fail("fuzz: no seed dump: %s", why.c_str());
  return out;
}

// The dump target takes its ranges from the end of the input, the last byte
// first and each value's high byte first.
struct Ranges {
  struct Range {
    uint64_t off;
    uint32_t size;
    uint64_t split;
  };
  std::vector<Range> list;
  // Adds one count byte, then 8 + 3 + 8 bytes for each range: a single range makes the input 20
  // bytes longer, with the count as its very last byte. The count field holds up to 255 ranges and
  // the size field up to 0xFFFFFF; higher bits are dropped.
  Bytes after(Bytes file) const {
    Bytes taken;  // in the order the target takes them
    auto value = [&](uint64_t v, int n) {
      for (int i = n - 1; i >= 0; --i) taken.push_back(uint8_t(v >> (8 * i)));
    };
    value(list.size(), 1);
    for (const Range& r : list) {
      value(r.off, 8);
      value(r.size, 3);
      value(r.split, 8);
    }
    file.insert(file.end(), taken.rbegin(), taken.rend());
    return file;
  }
};

mkdump::Recipe small_game() {
  mkdump::Recipe r;
  // Small, and repetitive enough to compress in place: mutations land on
  // the parts that matter.
  const Bytes part = mkdump::pattern(300, 1);
  // Four copies of the same 300 bytes, 1200 in all, are the repeats the compressor finds.
  for (int i = 0; i < 4; ++i) r.code.insert(r.code.end(), part.begin(), part.end());
  r.romfs_level3 = mkdump::pattern(600, 2);
  r.ncsd_partition_offset = 0x800;
  return r;
}

void dump_seeds() {
  mkdump::Recipe r = small_game();
  const Bytes ncsd = built(r);
  // The recipe is changed in place, so the ncsd bytes must be built before these two switches.
  r.ncsd = false;
  r.compress_code = true;
  const Bytes ncch = built(r);
  const Ranges some{{{0, 512, 100}, {0x800, 4096, 1000}, {0x1000, 3000, 2999}, {0x2000, 0x40000, 7}}};
  put("dump", "ncsd", some.after(ncsd));
  put("dump", "ncch", some.after(ncch));
  put("dump", "z3ds", some.after(mkdump::z3ds_wrap(ncsd, 0x400)));
  put("dump", "z3ds_checksums", some.after(mkdump::z3ds_wrap(ncch, 0x1000, true)));
  // Frames of several sizes, one of them empty.
  std::vector<Bytes> frames;
  size_t at = 0;
  // These frames cover bytes 0 to 99, none, 100 to 2147, and 2148 alone. The image must hold at
  // least 2149 bytes, or the iterators run past its end.
  for (size_t n : {size_t(100), size_t(0), size_t(2048), size_t(1)}) {
    frames.emplace_back(ncch.begin() + long(at), ncch.begin() + long(at + n));
    at += n;
  }
  // The rest from byte 2149 on, so that the frames joined together are the whole image.
  frames.emplace_back(ncch.begin() + long(at), ncch.end());
  put("dump", "z3ds_frames", some.after(mkdump::z3ds_wrap_frames(frames)));
  put("dump", "tiny", Ranges{{{0, 3, 1}}}.after(Bytes{'Z', '3', 'D'}));
}

void boot_seeds() {
  mkdump::Recipe r = small_game();
  put("boot", "ncch", qmfuzz::boot_input_of(r, 0));
  put("boot", "ncsd", qmfuzz::boot_input_of(r, qmfuzz::kBootNcsd));
  // Changes to the recipe carry over: compression stays on for the z3ds seed too and is switched
  // off again for the last one.
  r.compress_code = true;
  put("boot", "compressed", qmfuzz::boot_input_of(r, 0));
  put("boot", "z3ds", qmfuzz::boot_input_of(r, qmfuzz::kBootNcsd | qmfuzz::kBootZ3ds | 4));
  r.compress_code = false;
  r.no_crypto_flag = false;  // decrypted, its ExHeader matching the header's hash
  r.program_id = 0x0004000000012300ull;
  r.exefs_before = {{"banner", Bytes(64, 7)}, {"icon", Bytes(32, 9)}};
  put("boot", "other_game", qmfuzz::boot_input_of(r, 0));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void ini_seeds() {
  const std::string path = qmfuzz::scratch_file("settings.ini");
  if (!WriteSettingsFile(QM::MenuSettings{}, path)) qmfuzz::fail("fuzz: cannot write the settings seed");
  // Read back before doc saves to the same path, or this seed would hold the later text.
  put("ini", "defaults", qmfuzz::read_file(path));

  IniDocument doc(path);
  doc.SetString("native", "renderer", "vulkan");
  doc.SetString("native", "quoted", " a,b; c=d ");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows and
  // would swallow the a.
  doc.SetString("native", "escapes", "tab\there\nnew \x01" "a \"q\" \\ \x7f caf\xc3\xa9");
  doc.SetString("native", "at", "@Invalid()");
  doc.SetStringList("game_mods", "order", {"first", "", "with, comma", "@at"});
  doc.SetStringList("texture_packs", "none", {});
  doc.SetNumber("native", "scale", 0.600000024);
  doc.SetBool("native", "fullscreen", true);
  if (!doc.Save()) qmfuzz::fail("fuzz: cannot write the INI seed");
  put("ini", "sections", qmfuzz::read_file(path));

  // Mixes CRLF and bare LF line ends, a key ahead of any section, a repeated [General], a
  // backslash right before a line end, a nameless section and a line without an equals sign.
  put("ini", "hand_edited",
      text("; settings\r\nwidescreen = true \r\n\r\n[General]\r\nhud_scale=\"0.5\"\r\n"
           "[ spaced ]\r\nx=\\x41\\101\\q\\\r\n[General] ; comment\r\nframe_rate=nan\r\n"
           "[native]\nlist = a, \"b, c\" ,  d\nempty=\nnone=@Invalid()\n[]\n=v\nno equals\n"));
}

}  // namespace

// Names must differ within a target: write_file truncates, so a second seed of the same name
// replaces the first.
void qmfuzz::put_seed(const std::string& target, const std::string& name,
                      const std::vector<uint8_t>& data) {
  const std::string dir = g_out + "/" + target;
  std::filesystem::create_directories(dir);
  if (!qmfuzz::write_file(dir + "/" + name, data.data(), data.size()))
    qmfuzz::fail("fuzz: cannot write a seed");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qm_fuzz_seeds FOLDER\n");
    return 2;
  }
  // Has to come before the first seed, since put_seed builds its paths on it.
  g_out = argv[1];
  dump_seeds();
  boot_seeds();
  ini_seeds();
  qmfuzz::launcher_seeds();
  qmfuzz::mods_seeds();
  qmfuzz::gpu_seeds();
  qmfuzz::state_seeds();
  return 0;
}
