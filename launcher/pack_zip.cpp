// The texture pack's zip reader: the central directory, stored and raw-deflate
// entries, CRC-32 checks. Only the game's textures are unpacked, and no entry
// can write outside the folder it is unpacked into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

constexpr uint32_t kEndRecordSignature = 0x06054B50;
constexpr uint32_t kDirectoryEntrySignature = 0x02014B50;
constexpr uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kLongestTail = kEndRecordSize + 65535;  // with the longest comment
constexpr size_t kPieceSize = 256 * 1024;
constexpr const char* kTexturesMarker = "/textures/00040000000A7200/";

constexpr const char* kDamaged = "The download is damaged. Try again.";
constexpr const char* kNotZip = "The download is not a zip file.";
constexpr const char* kUnreadable = "The download could not be read.";
constexpr const char* kNoTextures = "The download holds no textures for this game.";

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ZipLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// Symbolic links are left out: the pack holds picture files only, and a
// link could point anywhere.
bool IsSymlinkEntry(const uint8_t* entry) {
  bool unix_made = entry[5] == 3;
  uint32_t mode = ZipLe32(entry + 38) >> 16;
  return unix_made && (mode & S_IFMT) == S_IFLNK;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// One planned entry into its file. Empty on success, else the error text.
std::string UnpackEntry(int zip, const PackZipEntry& e, const fs::path& out_path,
                        std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  const uint64_t data = e.data_offset;
  const std::string cant_write = "A file of the pack could not be written: " + e.path;
  std::error_code ec;
  fs::create_directories(out_path.parent_path(), ec);
  // Never through a link, whatever may have put one there.
  int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file < 0) return cant_write;

  z_stream z{};
  bool deflate = e.method == 8;
  if (deflate && inflateInit2(&z, -15) != Z_OK) {
    close(file);
    return "The download could not be unpacked.";
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t count = 0;
  bool write_failed = false;
  bool damaged = false;
  bool ended = false;
  // Takes produced bytes; a pack that produces more than it declared is
  // stopped at once, so it cannot fill the disk.
  auto take = [&](const uint8_t* bytes, size_t n) {
    count += n;
    if (count > e.size) {
      damaged = true;
      return;
    }
    crc = crc32(crc, bytes, uInt(n));
    if (!write_failed && !WriteAll(file, bytes, n)) write_failed = true;
  };
  auto inflate_step = [&](int flush) {
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      int r = inflate(&z, flush);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        damaged = true;
        return;
      }
      take(out.data(), out.size() - z.avail_out);
      if (r == Z_STREAM_END) ended = true;
    } while (!damaged && !ended && z.avail_out == 0);
  };

  uint64_t done = 0;
  while (!damaged && !ended && done < e.compressed_size) {
    size_t n = size_t(std::min<uint64_t>(kPieceSize, e.compressed_size - done));
    if (!ReadAt(zip, data + done, in.data(), n)) {
      damaged = true;
      break;
    }
    done += n;
    if (!deflate) {
      take(in.data(), n);
      continue;
    }
    z.next_in = in.data();
    z.avail_in = uInt(n);
    inflate_step(Z_NO_FLUSH);
  }
  if (deflate && !damaged && !ended) {
    z.next_in = nullptr;
    z.avail_in = 0;
    inflate_step(Z_FINISH);
    if (!ended) damaged = true;
  }
  if (deflate) inflateEnd(&z);
  if (close(file) != 0) write_failed = true;

  if (damaged || count != e.size || crc != e.crc) return kDamaged;
  if (write_failed) return cant_write;
  return {};
}

// The path below the game's textures folder, or empty when the entry is not
// one of the game's textures.
std::string TexturePath(const std::string& name) {
  size_t at = name.find(kTexturesMarker);
  if (at == std::string::npos || name.ends_with('/')) return {};
  return name.substr(at + strlen(kTexturesMarker));
}

// A path that stays inside the folder it is joined to.
bool SafeRelativePath(const std::string& path) {
  if (path.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The free space of the disk that folder (or, while it does not exist yet,
// its nearest existing parent) lies on; 0 when it cannot be told, so that
// nothing is written where the room is unknown.
uint64_t FreeSpace(fs::path folder) {
  std::error_code ec;
  while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
  const fs::space_info space = fs::space(folder.empty() ? "." : folder, ec);
  return ec ? 0 : uint64_t(space.available);
}

}  // namespace

bool PlanPackZip(const PackZipReader& read, uint64_t size, uint64_t free_bytes,
                 std::vector<PackZipEntry>& kept, std::string& error) {
  kept.clear();
  if (size < kEndRecordSize) {
    error = kNotZip;
    return false;
  }
  size_t tail_size = size_t(std::min<uint64_t>(size, kLongestTail));
  std::vector<uint8_t> tail(tail_size);
  if (!read(size - tail_size, tail.data(), tail_size)) {
    error = kUnreadable;
    return false;
  }
  // The last record wins: a comment may itself hold the signature's bytes.
  const uint8_t* end = nullptr;
  for (size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
    if (ZipLe32(&tail[i]) == kEndRecordSignature) {
      end = &tail[i];
      break;
    }
  }
  if (!end) {
    error = kNotZip;
    return false;
  }
  uint32_t entries = Le16(end + 10);
  uint32_t directory_size = ZipLe32(end + 12);
  uint32_t directory_offset = ZipLe32(end + 16);
  // Multi-part and ZIP64 archives land here too.
  if (entries == 0xFFFF || directory_offset == 0xFFFFFFFF ||
      uint64_t(directory_offset) + directory_size > size) {
    error = kDamaged;
    return false;
  }
  std::vector<uint8_t> directory(directory_size);
  if (!read(directory_offset, directory.data(), directory.size())) {
    error = kUnreadable;
    return false;
  }
  if (entries == 0) {
    error = kNoTextures;
    return false;
  }

  // What each kept entry takes of the zip: its local header and its data.
  struct Span {
    uint64_t begin, end;
  };
  std::vector<Span> spans;
  uint64_t total = 0;
  size_t pos = 0;
  auto refuse = [&](const std::string& why) {
    kept.clear();
    error = why;
    return false;
  };
  for (uint32_t i = 0; i < entries; i++) {
    if (pos + kDirectoryEntrySize > directory.size()) return refuse(kDamaged);
    const uint8_t* d = &directory[pos];
    uint16_t name_size = Le16(d + 28);
    if (ZipLe32(d) != kDirectoryEntrySignature ||
        pos + kDirectoryEntrySize + name_size > directory.size()) {
      return refuse(kDamaged);
    }
    std::string name(reinterpret_cast<const char*>(d + kDirectoryEntrySize), name_size);
    pos += kDirectoryEntrySize + name_size + Le16(d + 30) + Le16(d + 32);

    std::string path = TexturePath(name);
    if (path.empty()) continue;
    if (!SafeRelativePath(path) || IsSymlinkEntry(d)) {
      fprintf(stderr, "[textures] ORVANE 4K: left out of the pack: %s\n", name.c_str());
      continue;
    }
    PackZipEntry e;
    e.path = std::move(path);
    e.method = Le16(d + 10);
    if (e.method != 0 && e.method != 8)
      return refuse("The download's zip uses a compression this can't unpack.");
    e.crc = ZipLe32(d + 16);
    e.compressed_size = ZipLe32(d + 20);
    e.size = ZipLe32(d + 24);
    const uint64_t local = ZipLe32(d + 42);
    uint8_t header[kLocalHeaderSize];
    if (!read(local, header, sizeof header) || ZipLe32(header) != kLocalHeaderSignature)
      return refuse(kDamaged);
    e.data_offset = local + kLocalHeaderSize + Le16(header + 26) + Le16(header + 28);
    if (e.data_offset + e.compressed_size > size) return refuse(kDamaged);
    spans.push_back({local, e.data_offset + e.compressed_size});
    total += e.size;
    kept.push_back(std::move(e));
  }
  if (kept.empty()) return refuse(kNoTextures);

  // Entries that share their bytes would unpack one small stream many times
  // over: no zip program writes them.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); i++) {
    if (spans[i].begin < spans[i - 1].end) return refuse(kDamaged);
  }
  if (free_bytes < kRoomToSpare || total > free_bytes - kRoomToSpare) {
    return refuse("There is not enough room for the pack: it unpacks to " + FormatSize(total) +
                  ", and " + FormatSize(free_bytes) + " is free there.");
  }
  return true;
}

bool UnpackPackZip(const fs::path& zip_path, const fs::path& folder, const std::string& marker,
                   std::string& error) {
  int zip = open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (zip < 0) {
    error = "The download could not be opened.";
    return false;
  }
  FdCloser closer(zip);
  struct stat st;
  uint64_t size = fstat(zip, &st) == 0 ? uint64_t(st.st_size) : 0;
  std::vector<PackZipEntry> kept;
  if (!PlanPackZip(
          [zip](uint64_t offset, void* buffer, size_t n) { return ReadAt(zip, offset, buffer, n); },
          size, FreeSpace(folder), kept, error)) {
    return false;
  }
  uint64_t total = 0;
  for (const PackZipEntry& e : kept) total += e.size;

  std::vector<uint8_t> in(kPieceSize), out(kPieceSize);
  PackDownloadState& job = PackDownload();
  uint64_t bytes_done = 0;
  for (size_t k = 0; k < kept.size(); k++) {
    {
      std::lock_guard<std::mutex> lock(job.mutex);
      if (job.cancel) {
        error = "Canceled.";
        return false;
      }
    }
    const PackZipEntry& e = kept[k];
    error = UnpackEntry(zip, e, folder / e.path, in, out);
    if (!error.empty()) return false;
    bytes_done += e.size;
    SetPackStatus(
        kJobRunning,
        "Unpacking: " + std::to_string(k + 1) + " of " + std::to_string(kept.size()) + " files",
        total == 0 ? 0.0f : float(double(bytes_done) / double(total)));
  }
  // Without the marker the folder would never count as installed.
  if (!WriteMarkerFile(folder, marker)) {
    error = std::string("A file of the pack could not be written: ") + kDownloadMarkerName;
    return false;
  }
  return true;
}

}  // namespace QM
