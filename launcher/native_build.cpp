// The native-code build: recompiler lookup, the build kit (Python, Zig,
// capstone), the game image for compressed files and the recompiler run.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {

namespace {

// Written to kit.json by KitJsonText and compared as text in Build. Changing it makes every
// existing kit be set up again.
constexpr const char* kKitVersion = "2";
constexpr const char* kScriptInTree = "tools/qm/recomp/build_module.py";

// The digests are left empty until each file has been fetched once and
// checked by hand; a row without one is never downloaded, so nothing
// unchecked runs.
const std::vector<KitDownload> kKitDownloads = {
    {"Python 3.12",
     "https://github.com/astral-sh/python-build-standalone/releases/download/20261009/"
     "cpython-3.12.15%2B20261009-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz",
     "", 0, "python.tar.gz"},
    {"Zig 0.15.2", "https://ziglang.org/download/0.15.2/zig-x86_64-linux-0.15.2.tar.xz", "",
     53733924, "zig.tar.xz"},
    {"capstone 5.0.9",
     "https://files.pythonhosted.org/packages/py3/c/capstone/"
     "capstone-5.0.9-py3-none-manylinux_2_17_x86_64.manylinux2014_x86_64.whl",
     "", 1485316, "capstone.whl"},
};

// When not empty, these rows replace the whole built-in table.
std::vector<KitDownload> g_test_downloads;

// Takes launcher_mutex, so it must not be called with that held.
bool BuildCanceled() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  return launcher_state.build_cancel;
}

// The error code keeps a missing or unreadable path from throwing; it just counts as no file.
bool IsFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Tests the length alone; the content is judged by DigestMatches after the download.
bool HasDigest(const KitDownload& row) { return row.sha256.size() == 64; }

// The length test matters when both strings are empty: they would be equal, and a row without a
// digest would pass. The comparison is case-sensitive.
bool DigestMatches(const std::string& found, const std::string& expected) {
  return expected.size() == 64 && found == expected;
}

// rfind with position 0 is a prefix test, so it is the row's file name, not its label, that marks
// Python.
bool IsPythonRow(const KitDownload& row) { return row.file.rfind("python", 0) == 0; }

// "a", "a and b", "a, b and c".
std::string JoinLabels(const std::vector<std::string>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += i + 1 == labels.size() ? " and " : ", ";
    text += labels[i];
  }
  return text;
}

// Empty when every file the set-up needs can be checked once fetched; else
// the build's result, given before anything is downloaded: a file without a
// digest would be fetched only to be refused, on every build.
std::string CheckableDownloads(bool have_python) {
  std::vector<std::string> unchecked;
  for (const KitDownload& row : KitDownloads()) {
    // SetUpKit skips the Python row under the same condition. The two must agree, or a set-up
    // would be refused for a file it does not need.
    if (IsPythonRow(row) && have_python) continue;
    if (!HasDigest(row)) unchecked.push_back(row.label);
  }
  if (unchecked.empty()) return "";
  return LogBuildFailure(
      "This build cannot set up its build tools by itself (it has no checked download of " +
      JoinLabels(unchecked) + "): put a ready build kit in " + KitFolder().string() +
      " (kit.json, zig/zig and site/capstone) and build again.");
}

// Reads little-endian whatever the machine's byte order: the bytes 00 02 00 00 give 512. Each byte
// is widened first, so the shift by 24 does not run into an int's sign bit.
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first system Python (3.8 or later, with the modules the kit set-up
// needs) by its bare command name; empty when there is none.
std::string ProbeSystemPython() {
  for (const char* candidate : {"python3", "python"}) {
    ChildProcess child;
    // The modules are imported as part of the test: a Python built without lzma, say, exits with
    // an error and is passed over like one that is too old.
    if (!SpawnProcess({candidate, "-I", "-c",
                       "import sys, lzma, zipfile, tarfile, concurrent.futures; "
                       "sys.exit(0 if sys.version_info >= (3, 8) else 1)"},
                      "", false, "", true, child)) {
      continue;
    }
    // The exit code is fetched before ReapChild gets the record.
    int code = PeekChildExit(child.pid);
    ReapChild(child);
    if (code == 0) return candidate;
  }
  return "";
}

std::string KitJsonText(const std::string& python) {
  std::string escaped;
  for (char c : python) {
    // A quote or backslash in the path would otherwise end or change the JSON string.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return std::string("{\n \"kit\": ") + kKitVersion + ",\n \"python\": \"" + escaped + "\"\n}\n";
}

// Sets up the kit; python is the interpreter to use afterwards. Empty on
// success, else the build's result.
std::string SetUpKit(const fs::path& script, std::string& python) {
  fs::path kit = KitFolder();
  fs::path downloads = kit / "downloads";
  std::error_code ec;
  // Overwrites whatever the caller passed. An empty result means the Python row has to be
  // downloaded, and python is then set again after unpacking.
  python = ProbeSystemPython();
  if (std::string refused = CheckableDownloads(!python.empty()); !refused.empty()) return refused;
  fs::create_directories(downloads, ec);
  for (const KitDownload& row : KitDownloads()) {
    if (IsPythonRow(row) && !python.empty()) continue;
    fs::path f = downloads / row.file;
    // A file left by an interrupted set-up is used again if its digest matches; anything else is
    // deleted and fetched anew.
    if (!(IsFile(f) && DigestMatches(FileSha256Hex(f), row.sha256))) {
      fs::remove(f, ec);
      // Starts at 0 when the row states a size; a size of 0 means unknown and gives -1.
      SetBuildStatus("Downloading " + row.label, row.size != 0 ? 0.0f : -1.0f);
      // With -f curl fails on an HTTP error instead of saving the error page as the archive, and
      // -L follows redirects.
      if (!RunTool({"curl", "-sSfL", "--retry", "2", "--connect-timeout", "30", "-o", f.string(),
                    row.url},
                   nullptr, f, row.size, row.label)) {
        // Asked first, so a download stopped by the user is not reported as a connection failure.
        if (BuildCanceled()) return "Canceled.";
        return LogBuildFailure("The " + row.label +
                               " download failed. Check the internet connection.");
      }
      std::string found = FileSha256Hex(f);
      if (!DigestMatches(found, row.sha256)) {
        // Removed so that the refused file does not stay in the downloads folder.
        fs::remove(f, ec);
        return LogBuildFailure("The " + row.label + " download is not the expected file (SHA-256 " +
                               found.substr(0, 16) + "...).");
      }
    }
    if (BuildCanceled()) return "Canceled.";
    if (IsPythonRow(row)) {
      fs::path folder = kit / "python";
      // Starts from an empty folder so files of an older Python do not mix with the new ones. A
      // failure here is logged, and the unpacking is still tried.
      fs::remove_all(folder, ec);
      if (ec) {
        AppendBuildLog("python: the old folder could not be removed: " + ec.message() +
                       " (is a python.exe from it still running?)\n");
      }
      fs::create_directories(folder, ec);
      SetBuildStatus("Unpacking Python", -1.0f);
      // Dropping the archive's top folder puts bin directly into kit/python, where the path set
      // below expects it.
      if (!RunTool({"tar", "-xf", f.string(), "-C", folder.string(), "--strip-components=1"},
                   nullptr, {}, 0, "")) {
        return LogBuildFailure("Python could not be unpacked.");
      }
      python = (folder / "bin" / "python3").string();
    }
  }
  SetBuildStatus("Unpacking the build tools", -1.0f);
  // The two archive names are spelled out here and must stay the same as the file fields of the
  // download table.
  if (!RunTool(
          {python, "-I", "-B", script.string(), "--setup-kit", kit.string(), "--zig-archive",
           (downloads / "zig.tar.xz").string(), "--wheel", (downloads / "capstone.whl").string()},
          nullptr, {}, 0, "")) {
    return LogBuildFailure("The build tools could not be unpacked.");
  }
  // kit.json last: an interrupted set-up is redone on the next build.
  WriteTextFile(kit / "kit.json", KitJsonText(python));
  // Done after kit.json is written, so the archives are still there for another try if anything
  // before failed. An error while deleting is ignored.
  fs::remove_all(downloads, ec);
  return "";
}

// Copies a compressed file's start up to the end of its ExeFS into image.
// Empty on success, else the error.
std::string WriteGameImage(GameDump* dump, const fs::path& image) {
  SetBuildStatus("Reading the compressed game file", -1.0f);
  uint8_t header[512];
  uint64_t base = 0;
  if (dump_read(dump, 0, header, sizeof header) != 0) {
    return "The compressed game file cannot be read.";
  }
  // An NCSD file is a container. Its first partition's offset is stored at 0x120 in units of 512
  // bytes, so 0x20 gives base 0x4000, and the header is read again from there. A file that starts
  // with its NCCH keeps base 0.
  if (memcmp(header + 0x100, "NCSD", 4) == 0) {
    base = uint64_t(Le32(header + 0x120)) * 512;
    if (dump_read(dump, base, header, sizeof header) != 0) {
      return "The compressed game file cannot be read.";
    }
  }
  if (memcmp(header + 0x100, "NCCH", 4) != 0) return "The compressed file is not a 3DS game.";
  // ExeFS offset and size, also in units of 512 bytes: 0x10 and 0x20 give (16 + 32) * 512 = 24576.
  // The sum is made in 64 bits, so large header values cannot wrap.
  uint64_t exefs_end = (uint64_t(Le32(header + 0x1A0)) + Le32(header + 0x1A4)) * 512;
  // The end counts from the file's start, so with base 0x4000 the example needs 16384 + 24576 =
  // 40960 bytes. At least 0xA00 bytes after base are copied, even with a tiny or absent ExeFS.
  uint64_t need = base + std::max<uint64_t>(0xA00, exefs_end);
  // The cap of 256 MiB also keeps a nonsense size in the header from filling the disk: a need
  // above it is reported as damage.
  uint64_t available = std::min<uint64_t>(dump_size(dump), 0x10000000);
  if (available < need) return "The compressed game file is damaged.";
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  // Copies in pieces of 1 MiB with a shorter last one: 2500000 bytes go as 1048576, 1048576 and
  // 402848. The stream is tested before each piece, so a file that did not open or a full disk
  // ends the copy early.
  for (uint64_t at = 0; at < need;) {
    if (!out) return "Could not write " + image.string() + ".";
    size_t piece = size_t(std::min<uint64_t>(buf.size(), need - at));
    if (dump_read(dump, at, buf.data(), piece) != 0) {
      return "The compressed game file cannot be read.";
    }
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(piece));
    at += piece;
  }
  // Buffered data may fail to reach the file only now, so the stream is tested once more after the
  // flush.
  out.flush();
  if (!out) return "Could not write " + image.string() + ".";
  return "";
}

int JobCount() {
  const char* v = getenv("QM_BUILD_JOBS");
  if (v && *v) {
    char* end = nullptr;
    long long n = strtoll(v, &end, 10);
    // The whole text must be a number from 1 to 4096: "8" is used, while "8x", "0" and "5000" fall
    // back to the hardware's thread count, or to 1 if that is unknown.
    if (*end == '\0' && n >= 1 && n <= 4096) return int(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? int(hw) : 1;
}

}  // namespace

const std::vector<KitDownload>& KitDownloads() {
  return g_test_downloads.empty() ? kKitDownloads : g_test_downloads;
}

void SetKitDownloadsForTests(std::vector<KitDownload> rows) { g_test_downloads = std::move(rows); }

// The first folder that holds the script wins, and QM_RECOMP_SCRIPTS is looked at before the
// places around the program. An empty path means not found, which Build turns into its error.
fs::path FindRecompilerScript() {
  std::vector<fs::path> candidates;
  const char* env = getenv("QM_RECOMP_SCRIPTS");
  if (env && *env) candidates.emplace_back(env);
  fs::path program = ExecutablePath().parent_path();
  candidates.push_back(program / "recomp");
  candidates.push_back(program / ".." / "share" / "quillmere" / "recomp");
  candidates.push_back(program / ".." / "Resources" / "recomp");
  candidates.push_back(program / "..");
  for (const fs::path& c : candidates) {
    fs::path script = c / kScriptInTree;
    if (IsFile(script)) {
      std::error_code ec;
      // Resolves the ".." parts and links of the candidate; if that fails, the path is still
      // usable as it was found.
      fs::path canonical = fs::weakly_canonical(script, ec);
      return ec ? script : canonical;
    }
  }
  return {};
}

// Returns an empty string on success, "Canceled." after a cancel, or the failure text. It sets up
// the kit if needed, writes an image for a compressed game file and then runs the recompiler.
std::string Build(const std::string& game_path, bool android) {
  fs::path script = FindRecompilerScript();
  if (script.empty()) {
    return LogBuildFailure("The recompiler is missing from this installation (the recomp folder).");
  }
  fs::path kit = KitFolder();
  std::error_code ec;
  fs::create_directories(kit, ec);
  AppendBuildLog(std::string("\n=== Quillmere ") + QM_PRODUCT_VERSION + ": the native code from " +
                 game_path + "\n");

  std::string kit_json = ReadWholeFile(kit / "kit.json");
  std::string python = JsonFieldText(kit_json, "python");
  // Besides the version, the unpacked tools must really be there, so a kit with a deleted Zig or
  // capstone is set up again.
  bool ready = JsonFieldText(kit_json, "kit") == kKitVersion && !python.empty() &&
               IsFile(kit / "zig" / "zig") && IsFolder(kit / "site" / "capstone");
  if (!ready) {
    std::string result = SetUpKit(script, python);
    if (!result.empty()) return result;
  }

  if (BuildCanceled()) return "Canceled.";
  SetBuildStatus("Starting the recompiler", -1.0f);

  fs::path qm = UserFolder() / "qm";
  fs::path image = qm / "recomp-image-start.cci";
  // Clears what an earlier build may have left behind; a missing file is no error.
  fs::remove(image, ec);
  std::string dump_arg = game_path;
  // If the file cannot be opened here, or is not compressed, the recompiler gets the original
  // path.
  if (GameDump* dump = dump_open(game_path.c_str())) {
    std::string error;
    if (dump_is_compressed(dump)) {
      error = WriteGameImage(dump, image);
      dump_arg = image.string();
    }
    dump_close(dump);
    // A partly written image stays until the next build removes it.
    if (!error.empty()) return LogBuildFailure(error);
  }

  std::vector<std::string> args = {python,
                                   "-I",
                                   "-B",
                                   script.string(),
                                   "--dump",
                                   dump_arg,
                                   "--user",
                                   UserFolder().string(),
                                   "--kit",
                                   kit.string(),
                                   "--jobs",
                                   std::to_string(JobCount()),
                                   "--port-version",
                                   QM_PRODUCT_VERSION};
  if (android) {
    args.push_back("--target");
    args.push_back("android-arm64");
  }
  const std::string stem =
      native_game_region.load() == 2 ? "recomp-jit-entries-japan" : "recomp-jit-entries-core";
  for (fs::directory_iterator it(qm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Takes names that begin with the stem and end in ".txt": "recomp-jit-entries-core-1.txt"
    // passes, the same name with ".bak" added does not. The size test keeps size() - 4 from
    // wrapping.
    if (name.rfind(stem, 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".txt") == 0) {
      args.push_back("--extra");
      args.push_back(it->path().string());
    }
  }

  std::string error_text;
  bool ok = RunTool(args, BuildLineCallback(error_text), {}, 0, "recompiler");
  std::string result;
  // Asked before ok, so a run that failed because it was canceled is not logged as a recompiler
  // error.
  if (BuildCanceled()) {
    result = "Canceled.";
  } else if (!ok) {
    result = LogBuildFailure(!error_text.empty() ? error_text
                                                 : "The recompiler stopped with an error: see "
                                                   "user/qm/recomp-build.log.");
  } else {
    AppendBuildLog("\n=== done\n");
  }
  // Runs after success, failure and cancel alike, since the image is of no use once the recompiler
  // has ended.
  fs::remove(image, ec);
  return result;
}

}  // namespace QM
