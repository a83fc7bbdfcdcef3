// RomFS reads through the file session, from a dump in the page cache into
// guest memory (goal: a 4 KiB request in 8 us or less; 1 MiB at 2 GB/s or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/fs/fs.h"
#include "hle/ipc.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint64_t kHeader = 0x4000;
constexpr uint64_t kRomfs = 64ull << 20;
// Works out to 0x1FF83200. The fixture's thread gets this value as its thread pointer, and Read()
// writes its command block relative to the same address, so the two must stay in step.
constexpr uint32_t kTls = 0x1FF82000 + 9 * 0x200;
constexpr uint32_t kBuffer = 0x09000000;

// The constructor returns early at the first step that fails and leaves ok false, so ok means
// every step up to the session lookup succeeded.
struct Fixture {
  KernelObject* session = nullptr;
  GuestThread thread{};
  std::string path;
  bool ok = false;

  Fixture() {
    if (native_reserve_guest_memory() != 0) return;
    const std::string dir = qmtest::make_program_temp_dir("romfs_bench");
    if (dir.empty()) return;
    path = dir + "/game.bin";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 131 + (i >> 9));
    // The header area is filled from the start of the same chunk, then 64 chunks of 1 MiB follow,
    // giving a file of 0x4004000 bytes. A short write ends the loop and fails the setup.
    bool written = write(fd, chunk.data(), kHeader) == ssize_t(kHeader);
    for (uint64_t n = 0; written && n < kRomfs; n += chunk.size()) {
      written = write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
    }
    close(fd);
    if (!written) return;
    native_game_dump = dump_open(path.c_str());
    if (!native_game_dump) return;
    // RomFS offset 0 is byte 0x4000 of the dump. The dump, offset and size are all set before the
    // archive is opened below.
    native_romfs_offset = kHeader;
    native_romfs_size = kRomfs;
    // Warm the page cache.
    for (uint64_t off = 0; off < kRomfs; off += chunk.size()) {
      dump_read(native_game_dump, kHeader + off, chunk.data(), chunk.size());
    }
    uint32_t slot = 0, handle = 0;
    if (fs_open_archive(3, 1, 0, 0, &slot) != 0) return;
    if (fs_open_file(slot, 1, 0, 0, 1, &handle) != 0) return;
    session = kernel_handle_lookup(handle);
    thread.cpu.tpidruro = kTls;
    ok = session != nullptr;
  }
  ~Fixture() { dump_close(native_game_dump); }
  // Sends one read request to the file session and returns word 2 of the command buffer, which the
  // caller compares with the size it asked for. That word first carries the high half of the
  // offset, which is 0 for a 64 MiB RomFS, so a reply that leaves it untouched counts as a short
  // read.
  uint32_t Read(uint64_t offset, uint32_t size) {
    uint32_t* cmd = reinterpret_cast<uint32_t*>(guest_ptr(kTls + IPC_COMMAND_OFFSET));
    cmd[0] = 0x080200C2;
    cmd[1] = uint32_t(offset);
    cmd[2] = uint32_t(offset >> 32);
    cmd[3] = size;
    // The size sits above the low four bits: 4096 gives 0x1000C.
    cmd[4] = (size << 4) | 0xC;
    cmd[5] = kBuffer;
    fs_file_handle_request(&thread, cmd, session);
    return cmd[2];
  }
};

// Built on first use and shared by both sizes, so the 64 MiB dump is written once.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void RomfsRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("no RomFS dump");
    return;
  }
  const uint32_t size = uint32_t(state.range(0));
  // Stays below kRomfs - size, so no request runs past the end. At 4096 bytes the step is 32 KiB,
  // and after 2048 steps the offset wraps to 4096 instead of 0, so the next pass reads other
  // ranges.
  uint64_t offset = 0;
  for (auto _ : state) {
    if (f.Read(offset, size) != size) {
      state.SkipWithError("short read");
      break;
    }
    // Strided through the whole RomFS so that reads do not repeat one range.
    offset = (offset + size * 7 + 4096) % (kRomfs - size);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(RomfsRead)->Arg(4096)->Arg(1 << 20);

}  // namespace
