// Seeds of the launcher's targets: JSON answers as the web services and the
// build kit write them, and texture-pack zips made by the zip tool.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seeds.h"

namespace qmfuzz {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string asset(const std::string& name, const std::string& size = "3") {
  return R"({"name":")" + name + R"(","browser_download_url":"https://dl.invalid/)" + name +
         R"(","digest":"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":)" +
         size + "}";
}

// extra goes before the first member and must bring its own trailing comma, as the draft one below
// does; assets is a list already joined by commas.
std::string release(const std::string& tag, const std::string& assets,
                    const std::string& extra = "") {
  return "{" + extra + R"("tag_name":")" + tag + R"(","html_url":"https://page.invalid/)" + tag +
         R"(","assets":[)" + assets + "]}";
}

void json_seeds() {
  put_seed("json", "releases",
           text("[" + release("v2.0.1", asset("Quillmere-x86_64.AppImage", "1048576.5")) + "," +
                release("1.5", asset("Quillmere-x86_64.AppImage") + "," + asset("notes.txt"),
                        R"("draft":true,)") +
                "," + release("0.1.0", asset("Old-x86_64.AppImage")) + "]"));
  put_seed(
      "json", "no_digest",
      text(
          R"([{"tag_name":"V3","assets":[{"name":"a-x86_64.AppImage","browser_download_url":"u","size":-5}]}])"));
  put_seed("json", "kit",
           text(R"({"kit": "3", "python": "/opt/python/bin/python3.12", "zig": null})"));
  // Mixes valid JSON with what the standard does not allow: 0x1F, inf and the text after the
  // closing bracket. The last two u escapes in the string are a surrogate pair, one character.
  put_seed("json", "values",
           text(" [1, -2.5e10, 0x1F, inf, true, false, null, "
                "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\", "
                "{\"\": {}}, [[]], {\"k\": [1, {\"k\": \"v\"}]}] trailing"));
  put_seed("json", "deep", text(std::string(64, '[') + std::string(64, ']')));
  // One level past the seed above. Of 65 braces opened one is closed, so the input ends inside 64
  // open objects.
  put_seed("json", "too_deep", text(std::string(65, '{') + "}"));
  put_seed(
      "json", "record",
      text("{\n  \"runtime_sha256\": \"00ff\",\n  \"built\": \"2024-01-01\",\n  \"program_id\": "
           "\"00040000000A7200\"\n}\n"));
}

int run(const std::string& command) { return system(command.c_str()); }

void packzip_seeds() {
  const std::string dir = scratch_file("zipseeds");
  const std::string tex = dir + "/ORVANE 4K/textures/00040000000A7200";
  fs::create_directories(tex + "/sub");
  auto file = [](const std::string& path, const std::string& content) {
    write_file(path, content.data(), content.size());
  };
  // Contents that pack differently: a repetitive one that deflate shrinks, a five-byte one too
  // short to gain, and an empty one.
  file(tex + "/tex1_8x8_0123456789ABCDEF_0.png", std::string(200, 'A') + "end");
  file(tex + "/sub/tex1_16x16_FEDCBA9876543210_13.png", "short");
  file(tex + "/empty.png", "");
  file(dir + "/ORVANE 4K/readme.txt", "not a texture");
  std::error_code ec;
  fs::create_symlink("/etc/hostname", tex + "/link.png", ec);
  // Zipping from inside dir makes the entry names start at ORVANE 4K instead of the scratch path.
  const std::string in = "cd '" + dir + "' && ";
  struct Zip {
    const char* name;
    const char* options;
  } zips[] = {{"deflated", "-q -r -y"}, {"stored", "-q -r -0 -y"}, {"commented", "-q -r -z"}};
  // With -y zip stores the link as a link; without it, as for commented, zip follows the link and
  // packs what it points to. -z reads the archive comment from standard input, hence the echo.
  for (const Zip& z : zips) {
    const std::string out = dir + "/" + z.name + ".zip";
    // The comment holds PK, the letters zip signatures start with, so a reader that searches
    // backwards for the end record meets them first.
    const std::string comment = std::string(z.name) == "commented" ? "echo 'a comment PK' | " : "";
    if (run(in + comment + "zip " + z.options + " '" + out + "' 'ORVANE 4K' >/dev/null 2>&1") !=
        0) {
      fprintf(stderr, "qm_fuzz_seeds: no zip tool: the packzip target starts without seeds\n");
      return;
    }
    put_seed("packzip", z.name, read_file(out));
  }
}

}  // namespace

// The JSON seeds need no outside tool, so they are complete even where zip is missing.
void launcher_seeds() {
  json_seeds();
  packzip_seeds();
}

}  // namespace qmfuzz
