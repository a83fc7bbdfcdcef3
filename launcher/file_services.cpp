// Whole-file reads, file digests and reading a child's output line by line.
#include <errno.h>
#include <unistd.h>

#include <fstream>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"

namespace fs = std::filesystem;

namespace QM {

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, size_t(in.gcount()));
  return data;
}

std::string FileSha256Hex(const fs::path& path) {
  char hex[65];
  // A file that cannot be read whole gets no digest, so it never passes.
  if (sha256_file_hex(path.c_str(), hex) != 0) return {};
  return hex;
}

void ReadChildLines(const ChildProcess& child,
                    const std::function<void(const std::string&)>& on_line) {
  if (child.fd < 0) return;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(child.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (on_line) on_line(TrimSpace(pending.substr(start, lf - start)));
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && on_line) on_line(TrimSpace(pending));
}

}  // namespace QM
