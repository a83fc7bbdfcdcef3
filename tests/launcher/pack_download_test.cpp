// The texture pack: the zip reader's cases on zips made here, and the whole
// job (probe, download, unpack, swap, cancel) against the curl stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

using namespace QM;
using qmtest::read_file;
using qmtest::wait_for;
using qmtest::write_file;

// Builds zip archives as byte strings, with chosen header fields allowed to lie, and checks what
// the pack code makes of them. One fixture writes such bytes to a file and unpacks it directly.
// The other serves them through the fake curl, starts the real job and polls its status until it
// leaves the running state. Both work on the same process-wide job record, so each fixture sets it
// up before a test and puts it back to idle afterwards. Error sentences are compared in full in
// most places, so rewording one in the launcher means changing it here too.
constexpr int kWaitMs = 60000;
// Entries under this prefix are the ones that get unpacked, and what follows it becomes the path
// in the output folder: kIn + "tex/b.png" arrives as tex/b.png.
const std::string kIn = "ORVANE 4K/textures/00040000000A7200/";
const std::string kAddress = "https://example.invalid/served";

// One entry of a zip made by ZipBuilder; the declared values can lie.
struct ZipItem {
  std::string name;
  std::string data;
  uint16_t method = 8;     // 0 stored, 8 deflate, anything else stored as is
  bool symlink = false;    // Unix mode of a symbolic link
  uint32_t crc_xor = 0;    // spoils the declared CRC-32
  int64_t size_delta = 0;  // spoils the declared size
  size_t cut = 0;          // bytes cut off the end of the stored data
  // An index into the same list, which must be lower than the item's own because MakeZip looks its
  // offset up while building. The item's data still supplies the CRC and sizes in its directory
  // entry, so give it the same data if only the sharing is to be wrong.
  int same_data_as = -1;   // an earlier item whose header and data this one names
};

// Zip numbers are little-endian: 0x1234 is written as 34 12. Higher bits are dropped, so a value
// above 0xFFFF wraps without notice.
void Put16(std::string& out, uint32_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8 & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Compresses in one call. The buffer has deflateBound's size, so Z_FINISH can reach the end of the
// stream without a loop, and the string is then cut to the bytes really produced.
std::string RawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a bare deflate stream. Zip method 8 expects that, without the zlib
  // header and checksum that 15 would add.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, uLong(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Overrides for the parts of the archive that belong to no single item. Left at its defaults, it
// gives a consistent zip.
struct ZipEnd {
  std::string comment;
  int entries = -1;            // -1: the real count
  int64_t offset = -1;         // -1: the real directory offset
  bool bad_directory = false;  // the first entry's signature spoilt
  bool bad_local = false;      // every local header's signature spoilt
};

// An end that differs from the true one by what change sets.
ZipEnd EndWith(const std::function<void(ZipEnd&)>& change) {
  ZipEnd end;
  change(end);
  return end;
}

// Collects local headers with their data in one string and the central directory in another, then
// joins them and appends the end record. The offsets stay right because body comes first in the
// file, so a position in body is also a position in the zip.
std::string MakeZip(const std::vector<ZipItem>& items, const ZipEnd& end = {}) {
  std::string body, directory;
  std::vector<uint32_t> offsets;
  for (const ZipItem& it : items) {
    std::string stored = it.method == 8 ? RawDeflate(it.data) : it.data;
    // The cut is limited to what is there, so a large value leaves nothing instead of wrapping. It
    // happens before the stored size is written: the headers agree with the shortened data, and
    // only the deflate stream itself shows that something is missing.
    stored.resize(stored.size() - std::min(it.cut, stored.size()));
    uint32_t crc =
        uint32_t(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), uInt(it.data.size()))) ^
        it.crc_xor;
    // Added in 64 bits so that a negative delta works, then narrowed to the field's width. "AAAA"
    // with a delta of 1 declares 5 bytes; 16777216 zeros with 1000 - 16777216 declare 1000.
    uint32_t size = uint32_t(int64_t(it.data.size()) + it.size_delta);
    // A sharing item writes nothing to body and points its directory entry at the earlier local
    // header. Its offset is recorded as well, so that indexes into offsets keep matching indexes
    // into items.
    uint32_t offset = it.same_data_as < 0 ? uint32_t(body.size()) : offsets[it.same_data_as];
    offsets.push_back(offset);
    // From the version needed to the name's length, both headers agree.
    auto shared_fields = [&](std::string& out) {
      Put16(out, 20);
      Put16(out, 0);
      Put16(out, it.method);
      Put32(out, 0);
      Put32(out, crc);
      Put32(out, uint32_t(stored.size()));
      Put32(out, size);
      Put16(out, uint16_t(it.name.size()));
    };
    if (it.same_data_as < 0) {
      Put32(body, end.bad_local ? 0x04034B51 : 0x04034B50);
      shared_fields(body);
      // Three bytes here against two in the directory entry. A reader that used the directory's
      // extra length to find the data would start one byte early.
      Put16(body, 3);  // an extra field the reader must step over
      body += it.name;
      body += "xyz";
      body += stored;
    }

    // The directory string is empty only while the first entry is being written, so the spoilt
    // signature hits that entry alone.
    Put32(directory, directory.empty() && end.bad_directory ? 0x02014B51 : 0x02014B50);
    Put16(directory, 3 << 8 | 20);  // made on Unix
    shared_fields(directory);
    Put16(directory, 2);
    Put16(directory, 1);
    Put16(directory, 0);
    Put16(directory, 0);
    // With Unix as the maker, the upper 16 bits hold the file mode: 0120777 is a symbolic link,
    // 0100644 a regular file. Folder entries get the regular mode too, so only the slash at the
    // end of their name marks them as folders.
    Put32(directory, uint32_t(it.symlink ? 0120777 : 0100644) << 16);
    Put32(directory, offset);
    // The order is fixed: name, extra field, comment. The extra field and comment are not empty,
    // so a reader that skips only the name loses its place at the second entry.
    directory += it.name;
    directory += "ex";
    directory += "c";
  }
  std::string zip = body + directory;
  Put32(zip, 0x06054B50);
  Put16(zip, 0);
  Put16(zip, 0);
  uint32_t count = end.entries < 0 ? uint32_t(items.size()) : uint32_t(end.entries);
  // Written twice because the record has one count for this disk and one for the whole archive.
  // 0xFFFF is the value that sends a reader to the ZIP64 records, which are not written here.
  Put16(zip, count);
  Put16(zip, count);
  Put32(zip, uint32_t(directory.size()));
  Put32(zip, end.offset < 0 ? uint32_t(body.size()) : uint32_t(end.offset));
  Put16(zip, uint16_t(end.comment.size()));
  zip += end.comment;
  return zip;
}

// Every file below folder, as relative path -> content.
std::map<std::string, std::string> FilesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      files[fs::relative(it->path(), folder).string()] = read_file(it->path().string());
    }
  }
  return files;
}

class PackZip : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the start of a job, because these tests call the unpacker without one. The
    // cancel flag has to be cleared here: the cancel test leaves it set, and TearDown resets only
    // the status.
    PackDownloadState& job = PackDownload();
    std::lock_guard<std::mutex> lock(job.mutex);
    job.cancel = false;
    job.state = kJobRunning;
  }
  void TearDown() override { SetPackStatus(kJobIdle, "", -1.0f); }
  // Unpacks zip bytes; the error text, empty on success.
  std::string Unpack(const std::string& zip) {
    // Overwrites the previous zip but does not clear out_, so a test that unpacks several times
    // does so over what earlier calls left there.
    write_file(zip_path_, zip);
    std::string error;
    bool ok = UnpackPackZip(zip_path_, out_, "https://pack/x.zip", error);
    // Holds for each unpack in these tests: success comes with an empty error, failure with a
    // sentence.
    EXPECT_EQ(ok, error.empty()) << error;
    return error;
  }
  // Must stay the first member, because the initializers of the two paths below use it and members
  // are initialized in order of declaration.
  qmtest::TempDir dir_{"pack-zip"};
  std::string zip_path_ = dir_.file("pack.zip");
  fs::path out_ = fs::path(dir_.path()) / "out";
};

const std::string kDamaged = "The download is damaged. Try again.";
const std::string kNotZip = "The download is not a zip file.";
const std::string kNoTextures = "The download holds no textures for this game.";

TEST_F(PackZip, UnpacksOnlyTheGamesTexturesAndMarksTheFolderLast) {
  std::string big(700000, '\0');
  // The pattern repeats after 251 bytes, which does not divide a power of two. Output buffers of
  // such a size that were swapped or written twice would therefore change the content.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 % 251);
  std::string error = Unpack(MakeZip({
      {"ORVANE 4K/readme.txt", "hello"},
      {kIn, ""},                    // the folder entry
      {kIn + "tex/", ""},           // a sub-folder entry
      {kIn + "a.png", "AAAA", 0},   // stored
      {kIn + "tex/b.png", big, 8},  // deflate, several output buffers
      {kIn + "tex/empty.png", "", 8},
      {"other/textures/0004000000055D00/c.png", "C"},
      {"textures/00040000000A7200/d.png", "D"},  // no folder in front
      {"ORVANE 4K/notes.bin", "x", 12},          // an unknown method outside
  }));
  ASSERT_EQ(error, "");
  std::map<std::string, std::string> expected{{"a.png", "AAAA"},
                                              {"tex/b.png", big},
                                              {"tex/empty.png", ""},
                                              {".quillmere-download", "https://pack/x.zip\n"}};
  // Comparing the whole map also catches files that should not be there, such as c.png of the
  // other title.
  EXPECT_EQ(FilesIn(out_), expected);
  char text[64];
  float progress = 0;
  GetPackDownloadStatus(text, sizeof text, &progress);
  // Three, not nine: folder entries and files outside the prefix are not counted. The status keeps
  // its last text after the unpacker returns, so it can be read here.
  EXPECT_STREQ(text, "Unpacking: 3 of 3 files");
  EXPECT_FLOAT_EQ(progress, 1.0f);
}

TEST_F(PackZip, TheEndRecordIsFoundBehindTheLongestComment) {
  std::vector<ZipItem> items{{kIn + "a.png", "AAAA"}};
  // The largest comment its 16-bit length field can declare. With the fixed 22 bytes of the
  // record, the search has to reach back 65557 bytes from the end; the extra "!" below moves the
  // record to 65558.
  std::string longest(65535, 'c');
  EXPECT_EQ(Unpack(MakeZip(items, EndWith([&](ZipEnd& e) { e.comment = longest; }))), "");
  EXPECT_EQ(read_file((out_ / "a.png").string()), "AAAA");
  // One byte more after it puts the record out of reach.
  EXPECT_EQ(Unpack(MakeZip(items, EndWith([&](ZipEnd& e) { e.comment = longest; })) + "!"),
            kNotZip);
}

TEST_F(PackZip, BrokenOrForeignFilesGiveTheirSentence) {
  std::vector<ZipItem> one{{kIn + "a.png", "AAAA"}};
  std::string good = MakeZip(one);
  // The length cases sit around the 22 bytes of the end record: 21 cannot hold one, while 22 can
  // but lacks the signature. In the items, the values after the data are method, symlink, CRC
  // change, size change and cut, so 8, false, 0, 1 declares one byte more than the stream yields.
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"empty file", "", kNotZip},
      {"21 bytes", std::string(21, 'x'), kNotZip},
      {"22 bytes, no record", std::string(22, '\0'), kNotZip},
      {"no entries", MakeZip({}), kNoTextures},
      {"nothing for this game", MakeZip({{"readme.txt", "r"}}), kNoTextures},
      {"ZIP64 count", MakeZip(one, EndWith([&](ZipEnd& e) { e.entries = 0xFFFF; })), kDamaged},
      {"ZIP64 offset", MakeZip(one, EndWith([&](ZipEnd& e) { e.offset = 0xFFFFFFFF; })), kDamaged},
      {"directory past the end",
       MakeZip(one, EndWith([&](ZipEnd& e) { e.offset = int64_t(good.size()); })), kDamaged},
      {"more entries than the directory holds",
       MakeZip(one, EndWith([&](ZipEnd& e) { e.entries = 2; })), kDamaged},
      {"directory signature", MakeZip(one, EndWith([&](ZipEnd& e) { e.bad_directory = true; })),
       kDamaged},
      {"local header signature", MakeZip(one, EndWith([&](ZipEnd& e) { e.bad_local = true; })),
       kDamaged},
      {"CRC-32", MakeZip({{kIn + "a.png", "AAAA", 0, false, 1}}), kDamaged},
      {"size too large", MakeZip({{kIn + "a.png", "AAAA", 8, false, 0, 1}}), kDamaged},
      {"unfinished deflate stream",
       MakeZip({{kIn + "a.png", std::string(5000, 'q') + "end", 8, false, 0, 0, 2}}), kDamaged},
      {"compression", MakeZip({{kIn + "a.png", "AAAA"}, {kIn + "b.png", "B", 12}}),
       "The download's zip uses a compression this can't unpack."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unpack(c.zip), c.error) << c.what;
  }
  std::error_code ec;
  // One check is enough for the whole table, because the cases share out_ and nothing removes a
  // marker between them.
  EXPECT_FALSE(fs::exists(out_ / ".quillmere-download", ec)) << "no failure leaves a marker";
  // Unpacks into the folder the failed cases used, so their leftovers must not get in the way of a
  // later good zip.
  EXPECT_EQ(Unpack(good), "");

  std::string error;
  EXPECT_FALSE(UnpackPackZip(dir_.file("missing.zip"), out_, "a", error));
  EXPECT_EQ(error, "The download could not be opened.");
}

TEST_F(PackZip, MoreOutputThanDeclaredStopsAtTheDeclaredSize) {
  // 16 MiB of zeros deflate to a few KiB; the entry says 1000 bytes.
  std::string zeros(16u << 20, '\0');
  std::string zip = MakeZip({{kIn + "bomb.png", zeros, 8, false, 0, 1000 - int64_t(zeros.size())}});
  EXPECT_LT(zip.size(), 200000u);
  EXPECT_EQ(Unpack(zip), kDamaged);
  // The partly written file stays after the failure. This call throws if the file is missing, so
  // the test relies on that as well as on the limit.
  EXPECT_LE(fs::file_size(out_ / "bomb.png"), 1000u);
}

// Entries that name one stream between them: each alone is within its
// declared size, together they are many times the zip. Refused whole,
// before a file is written.
TEST_F(PackZip, EntriesSharingTheirDataAreRefusedBeforeAnythingIsWritten) {
  const std::string zeros(1u << 20, '\0');
  std::vector<ZipItem> shared = {{kIn + "a.png", zeros}};
  for (int i = 0; i < 50; ++i) {
    ZipItem copy{kIn + "copy" + std::to_string(i) + ".png", zeros};
    // The copies hold the same zeros, so their CRC and sizes are true and only the shared offset
    // can be the reason for refusal. Together the 51 entries declare 51 MiB from a zip of under
    // 20000 bytes.
    copy.same_data_as = 0;
    shared.push_back(copy);
  }
  const std::string zip = MakeZip(shared);
  EXPECT_LT(zip.size(), 20000u);
  EXPECT_EQ(Unpack(zip), kDamaged);
  EXPECT_FALSE(fs::exists(out_)) << FilesIn(out_).size() << " files written";

  // A pair is enough; an entry of another program's textures may share.
  ZipItem second{kIn + "b.png", "B"};
  second.same_data_as = 0;
  EXPECT_EQ(Unpack(MakeZip({{kIn + "a.png", "B"}, second})), kDamaged);
  ZipItem foreign{"ORVANE 4K/readme.txt", "B"};
  foreign.same_data_as = 0;
  EXPECT_EQ(Unpack(MakeZip({{kIn + "a.png", "B"}, foreign})), "");
}

// Declared sizes that add up past the free space of the folder's disk are
// refused before the first file, whatever the zip's own size.
TEST_F(PackZip, APackLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  std::error_code ec;
  const uint64_t free_bytes = fs::space(dir_.path(), ec).available;
  ASSERT_FALSE(ec) << ec.message();
  std::vector<ZipItem> huge;
  // Each entry declares 1 + 0xFFFFFFFE bytes, the most a 32-bit field can say, and entries are
  // added until the sum passes the free space. With 10000000000 bytes free that takes three,
  // declaring 12884901885 together, while the zip stays tiny.
  for (uint64_t total = 0; total <= free_bytes; total += 0xFFFFFFFFu)
    huge.push_back({kIn + std::to_string(huge.size()) + ".png", "x", 0, false, 0, 0xFFFFFFFE});
  const std::string error = Unpack(MakeZip(huge));
  // Only the start is compared, because the rest depends on the disk the test runs on.
  EXPECT_EQ(error.rfind("There is not enough room for the pack: it unpacks to ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(out_));
}

TEST(PlanPackZip, DeclaredSizesAreHeldToTheFreeSpaceWithRoomToSpare) {
  const std::string zip = MakeZip({{kIn + "a.png", std::string(3000, 'a')},
                                   {kIn + "b.png", std::string(5000, 'b')},
                                   {"ORVANE 4K/readme.txt", std::string(90000, 'r')}});
  const PackZipReader read = [&](uint64_t offset, void* buffer, size_t size) {
    // The first comparison has to come first: it keeps the subtraction in the second from wrapping
    // when the offset lies past the end.
    if (offset > zip.size() || size > zip.size() - offset) return false;
    memcpy(buffer, zip.data() + offset, size);
    return true;
  };
  // Only the textures count, and 64 MiB stay free.
  const uint64_t needed = 8000 + (64u << 20);
  // Exactly enough must pass and one byte less must fail. Zero and the largest value would expose
  // a calculation that wraps around, and a refusal has to hand back no entries.
  for (uint64_t free_bytes : {needed, needed + 1, needed - 1, uint64_t(0), ~uint64_t(0)}) {
    std::vector<PackZipEntry> entries;
    std::string error;
    const bool fits = free_bytes >= needed;
    EXPECT_EQ(PlanPackZip(read, zip.size(), free_bytes, entries, error), fits) << free_bytes;
    EXPECT_EQ(entries.size(), fits ? 2u : 0u) << free_bytes;
    EXPECT_EQ(error.empty(), fits) << error;
  }
}

TEST_F(PackZip, EntriesThatCouldLeaveTheFolderAreLeftOut) {
  // Capturing starts before the unpack because the names left out are reported on stderr only; the
  // call itself succeeds.
  testing::internal::CaptureStderr();
  std::string error = Unpack(MakeZip({
      {kIn + "../../escape.png", "E"},
      {kIn + "sub/../../escape.png", "E"},
      {kIn + "/etc/absolute.png", "E"},
      {kIn + "./dot.png", "E"},
      {kIn + "a\\b.png", "E"},
      {kIn + "c:/drive.png", "E"},
      {kIn + std::string("nul\0/x.png", 10), "E"},
      {kIn + "link.png", "/etc/passwd", 0, true},
      {kIn + "kept.png", "K"},
  }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "");
  std::map<std::string, std::string> expected{{"kept.png", "K"},
                                              {".quillmere-download", "https://pack/x.zip\n"}};
  // This counts from the folder above out_: the zip, kept.png and the marker. Had
  // sub/../../escape.png been followed, it would have landed beside out_ and made four.
  EXPECT_EQ(FilesIn(dir_.path()).size(), 2u + 1u) << "only the zip beside the folder";
  EXPECT_EQ(FilesIn(out_), expected);
  EXPECT_NE(err.find("[textures] ORVANE 4K: left out of the pack: " + kIn + "../../escape.png\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("left out of the pack: " + kIn + "link.png\n"), std::string::npos) << err;
  // One line for each of the eight refused entries, and none for kept.png.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 8) << err;
  // Left out is not installed: a pack of nothing else holds no textures.
  EXPECT_EQ(Unpack(MakeZip({{kIn + "../x.png", "E"}})), kNoTextures);
}

TEST_F(PackZip, AFileThatCannotBeWrittenIsNamed) {
  // The first entry makes a.png a file, so the second cannot have it as a folder. The message
  // gives the path relative to the pack's folder, without the prefix in the zip.
  EXPECT_EQ(Unpack(MakeZip({{kIn + "a.png", "A"}, {kIn + "a.png/b.png", "B"}})),
            "A file of the pack could not be written: a.png/b.png");
}

TEST_F(PackZip, ACancelStopsBeforeTheNextFile) {
  {
    PackDownloadState& job = PackDownload();
    std::lock_guard<std::mutex> lock(job.mutex);
    // Set inside its own block so that the mutex is released before Unpack runs the code that
    // looks at the flag.
    job.cancel = true;
  }
  EXPECT_EQ(Unpack(MakeZip({{kIn + "a.png", "A"}})), "Canceled.");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(out_ / "a.png", ec));
}

TEST_F(PackZip, ReadsWhatTheZipProgramWrites) {
  fs::path src = fs::path(dir_.path()) / "src";
  fs::path textures = src / "ORVANE 4K" / "textures" / "00040000000A7200" / "maps";
  fs::create_directories(textures);
  std::string picture(300000, 'p');
  write_file((textures / "p.png").string(), picture);
  write_file((textures / "s.png").string(), "small");
  qmtest::ChildCommand command;
  command.args = {"/bin/sh", "-c", "zip -q -r '" + zip_path_ + "' 'ORVANE 4K'"};
  // The command runs in src so that the entry names start with "ORVANE 4K/", as the reader
  // expects, and not with the temporary path.
  command.cwd = src.string();
  qmtest::ChildResult r = qmtest::run_child(command);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Written to a pipe: the sizes only in a descriptor after each entry's data.
  std::string streamed = dir_.file("streamed.zip");
  command.args = {"/bin/sh", "-c", "zip -q -r - 'ORVANE 4K' | cat > " + streamed};
  r = qmtest::run_child(command);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const std::string& zip : {zip_path_, streamed}) {
    std::error_code ec;
    // Without this, the second archive could pass on the files unpacked from the first.
    fs::remove_all(out_, ec);
    std::string error;
    ASSERT_TRUE(UnpackPackZip(zip, out_, "a", error)) << zip << ": " << error;
    EXPECT_EQ(read_file((out_ / "maps" / "p.png").string()), picture);
    EXPECT_EQ(read_file((out_ / "maps" / "s.png").string()), "small");
  }
}

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------
struct JobStatus {
  int32_t state;
  std::string text;
  float progress;
};

// Takes state, text and progress from a single call, so the three belong together even while the
// worker thread is changing them.
JobStatus PackStatus() {
  char text[256];
  float progress = 0;
  int32_t state = GetPackDownloadStatus(text, sizeof text, &progress);
  return {state, text, progress};
}

class PackJob : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.user_folder_path = user_.path();
    }
    SetModPaths(user_.path().c_str(), user_.file("qm/settings.ini").c_str(), "");
    SetPackSourceForTests({kAddress, "example.invalid"});
    SetPackStatus(kJobIdle, "", -1.0f);
  }
  void TearDown() override {
    // Comes first because it joins the worker. Otherwise a job still running could see the source
    // change, set the status after the reset, or write to a folder that is being deleted.
    StopLauncherWork();
    SetPackSourceForTests({});
    SetPackStatus(kJobIdle, "", -1.0f);
  }
  // Starts the job and waits for its end; what it printed.
  std::string RunJob() {
    testing::internal::CaptureStderr();
    StartPackDownload();
    // A timeout is recorded without leaving the function, so the job is still stopped and the
    // capture of stderr still closed.
    EXPECT_TRUE(wait_for([] { return PackStatus().state != kJobRunning; }, kWaitMs));
    StopLauncherWork();  // joins the thread, so every line is out
    return testing::internal::GetCapturedStderr();
  }
  fs::path Pack() const { return fs::path(user_.path()) / "mods" / "textures" / "ORVANE 4K"; }
  bool DownloadsLeftBehind() const {
    std::error_code ec;
    fs::path d = fs::path(user_.path()) / "qm" / "download";
    return fs::exists(d / "orvane-4k.zip", ec) || fs::exists(d / "orvane-4k", ec);
  }

  qmtest::TempDir user_{"pack-job"};
  qmtest::FakeCurl curl_;
};

TEST_F(PackJob, InstallsAndASecondInstallReplacesTheWholeFolder) {
  EXPECT_TRUE(PackDownloadAvailable());
  EXPECT_FALSE(PackInstalled());
  curl_.Put("served", MakeZip({{kIn + "a.png", "A1"}, {kIn + "old.png", "O"}}));
  // The redirect's length of 0 must not be taken for the size; the last response counts, with its
  // header name in lower case and extra spaces. 2097152 bytes are shown as 2.0 MB.
  curl_.Put("probe-headers",
            "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\n"
            "content-length:   2097152\r\n");
  std::string err = RunJob();
  JobStatus s = PackStatus();
  EXPECT_EQ(s.state, kJobInstalled);
  EXPECT_EQ(s.text, "Installed: it's in the list above.");
  EXPECT_EQ(s.progress, -1.0f);
  EXPECT_TRUE(PackInstalled());
  EXPECT_EQ(read_file((Pack() / "a.png").string()), "A1");
  EXPECT_EQ(read_file((Pack() / ".quillmere-download").string()), kAddress + "\n");
  EXPECT_FALSE(DownloadsLeftBehind());
  EXPECT_NE(err.find("[textures] ORVANE 4K: downloading 2.0 MB from example.invalid\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[textures] ORVANE 4K: installed in mods/textures/ORVANE 4K/ ("),
            std::string::npos)
      << err;
  std::vector<std::vector<std::string>> calls = curl_.Calls();
  // One call for the probe and one for the download.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], CurlPackProbeArgs(kAddress));

  curl_.Put("served", MakeZip({{kIn + "a.png", "A2"}}));
  RunJob();
  EXPECT_EQ(PackStatus().state, kJobInstalled);
  std::map<std::string, std::string> expected{{"a.png", "A2"},
                                              {".quillmere-download", kAddress + "\n"}};
  // The second zip has no old.png, so its absence shows that the folder was replaced and not
  // merged.
  EXPECT_EQ(FilesIn(Pack()), expected);
  EXPECT_EQ(FilesIn(fs::path(user_.path()) / "mods" / "textures").size(), 2u)
      << "nothing set aside is left";
}

TEST_F(PackJob, FailuresLeaveAnEarlierInstallAsItWas) {
  curl_.Put("served", MakeZip({{kIn + "a.png", "A1"}}));
  RunJob();
  ASSERT_TRUE(PackInstalled());
  std::map<std::string, std::string> before = FilesIn(Pack());

  // The CRC is changed by 5, so the download itself succeeds and the fault only appears while
  // unpacking. The installed folder must not have been touched by then.
  curl_.Put("served", MakeZip({{kIn + "a.png", "A2", 8, false, 5}}));
  std::string err = RunJob();
  EXPECT_EQ(PackStatus().state, kJobFailed);
  EXPECT_EQ(PackStatus().text, kDamaged);
  EXPECT_NE(err.find("[textures] ORVANE 4K: not installed ("), std::string::npos) << err;
  EXPECT_NE(err.find(" s): " + kDamaged + "\n"), std::string::npos) << err;

  curl_.Remove("served");
  RunJob();
  EXPECT_EQ(PackStatus().text, "The download failed. Check the internet connection.");
  EXPECT_EQ(FilesIn(Pack()), before);
  EXPECT_TRUE(PackInstalled());
  EXPECT_FALSE(DownloadsLeftBehind());
}

TEST_F(PackJob, AFolderTheUserMadeIsNeverTouched) {
  fs::create_directories(Pack());
  // The folder has no marker file, which is how it differs from one the job installed and may
  // replace.
  write_file((Pack() / "mine.png").string(), "M");
  curl_.Put("served", MakeZip({{kIn + "a.png", "A"}}));
  RunJob();
  EXPECT_EQ(PackStatus().state, kJobFailed);
  EXPECT_EQ(PackStatus().text,
            "A folder named \"ORVANE 4K\" is already in the texture packs folder.");
  EXPECT_FALSE(PackInstalled());
  EXPECT_EQ(FilesIn(Pack()), (std::map<std::string, std::string>{{"mine.png", "M"}}));
  // The refusal comes before the probe, so nothing is fetched for a pack that could not be put in
  // place.
  EXPECT_TRUE(curl_.Calls().empty());
}

TEST_F(PackJob, WithoutALengthTheDefaultSizeIsUsed) {
  curl_.Put("served", MakeZip({{kIn + "a.png", "A"}}));
  // A length of 0 is treated like none at all. The size shown then is far from that of the tiny
  // zip served, and the install must still succeed.
  curl_.Put("probe-headers", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
  std::string err = RunJob();
  EXPECT_NE(err.find("downloading 175.3 MB from example.invalid"), std::string::npos) << err;
  EXPECT_EQ(PackStatus().state, kJobInstalled);
}

TEST_F(PackJob, ACancelDuringTheProbeEndsInIdleWithNothingDone) {
  curl_.Put("served", MakeZip({{kIn + "a.png", "A"}}));
  curl_.Put("probe-hang", "");
  testing::internal::CaptureStderr();
  StartPackDownload(1);
  // Waits until curl has really been called, so that the cancel below meets a probe in progress
  // and not a job that has yet to begin.
  ASSERT_TRUE(wait_for([&] { return !curl_.Calls().empty(); }, kWaitMs));
  StartPackDownload(1);  // ignored while it runs
  EXPECT_EQ(PackStatus().state, kJobRunning);
  // An argument of 0 asks the running job to stop; it returns to idle, not to the failed state.
  StartPackDownload(0);
  EXPECT_TRUE(wait_for([] { return PackStatus().state != kJobRunning; }, kWaitMs));
  StopLauncherWork();
  std::string err = testing::internal::GetCapturedStderr();
  JobStatus s = PackStatus();
  EXPECT_EQ(s.state, kJobIdle);
  EXPECT_EQ(s.text, "");
  EXPECT_EQ(s.progress, -1.0f);
  EXPECT_NE(err.find("[textures] ORVANE 4K: canceled after "), std::string::npos) << err;
  EXPECT_FALSE(PackInstalled());
  EXPECT_FALSE(DownloadsLeftBehind());
  // Only the one probe (and perhaps the download it cut short) ran.
  EXPECT_LE(curl_.Calls().size(), 2u);

  // A new start after the cancel runs afresh.
  curl_.Remove("probe-hang");
  // Nothing in the test clears the cancel flag, so this passes only if starting a job does.
  RunJob();
  EXPECT_EQ(PackStatus().state, kJobInstalled);
}

TEST_F(PackJob, WithoutAnAddressNothingIsOffered) {
  SetPackSourceForTests({});
  EXPECT_FALSE(PackDownloadAvailable());
  testing::internal::CaptureStderr();
  StartPackDownload();
  testing::internal::GetCapturedStderr();
  // Checked without waiting, since no job may have been started at all.
  EXPECT_EQ(PackStatus().state, kJobIdle);
  EXPECT_TRUE(curl_.Calls().empty());
}

}  // namespace
