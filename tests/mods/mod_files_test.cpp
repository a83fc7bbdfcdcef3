// The shared file readers (size limit, regular files only) and opening a
// folder on the desktop without leaving zombies.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/mods/mods_test_util.h"

using modstest::ModsFolder;
using modstest::WithoutBlocking;

namespace {

// This process's children: {all, zombies}.
std::pair<int, int> Children() {
  // Zombies are counted in both numbers, so a total of 0 also means that none is left unreaped.
  int all = 0, zombies = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    // Only the numeric names in /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(f, stat);
    // The process name stands in parentheses and may itself hold spaces or a ')', so parsing
    // starts after the last one: "12 (a) b) Z 7" leaves " Z 7", state Z and parent 7.
    size_t paren = stat.rfind(')');
    // A process can end between readdir and the open, which leaves the line empty.
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != getpid()) continue;
    all++;
    if (state == 'Z') zombies++;
  }
  if (proc) closedir(proc);
  return {all, zombies};
}

// Names starting with a dot are skipped, which covers "." and "..". A folder that can't be opened
// counts as 0.
int CountEntries(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

TEST(ReadFileBytes, SizeLimitAndEmptyFiles) {
  ModsFolder m;
  std::string data(100, '\0');
  // The pattern starts with a zero byte and goes past 127, so reading the data as a C string would
  // fail the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
  m.Touch("f.bin", data);
  m.Touch("empty.bin");
  const std::vector<uint8_t> kept = {1, 2, 3};

  std::vector<uint8_t> out = kept;
  // The limit is inclusive: 100 bytes pass at 100 and are refused at 99.
  EXPECT_TRUE(ReadFileBytes((m.Root() + "f.bin").c_str(), out, 100));
  EXPECT_EQ(std::string(out.begin(), out.end()), data);

  struct Refused {
    std::string path;
    uint64_t limit;
  } refused[] = {
      {m.Root() + "f.bin", 99},  // one byte too many
      {m.Root() + "missing.bin", 1 << 20},
      {m.Root(), 1 << 20},     // a folder
      {"/dev/zero", 1 << 20},  // a device
  };
  for (const Refused& r : refused) {
    // Refilled each time, so the check below proves that a refused read leaves the caller's buffer
    // untouched.
    out = kept;
    EXPECT_FALSE(ReadFileBytes(r.path.c_str(), out, r.limit)) << r.path;
    EXPECT_EQ(out, kept) << r.path;
  }

  out = kept;
  // An empty file is a success that clears the buffer, unlike a refusal, and fits even a limit of
  // 0.
  EXPECT_TRUE(ReadFileBytes((m.Root() + "empty.bin").c_str(), out, 0));
  EXPECT_TRUE(out.empty());

  // Through a link to a regular file.
  ASSERT_EQ(symlink((m.Root() + "f.bin").c_str(), (m.Root() + "link.bin").c_str()), 0);
  EXPECT_TRUE(ReadFileBytes((m.Root() + "link.bin").c_str(), out, 1000));
  EXPECT_EQ(out.size(), 100u);
}

TEST(ReadTextFile, FirstEightMiBOfARegularFile) {
  ModsFolder m;
  std::string big(10 << 20, 'x');
  // The marks sit 4093 bytes apart, so they drift against 4096-byte blocks, and a block repeated
  // or out of place would show.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  m.Touch("big.txt", big);
  // Oversized text is cut at 8 MiB (8 << 20 = 8388608), where ReadFileBytes refuses the whole
  // file.
  EXPECT_EQ(ReadTextFile(m.Root() + "big.txt"), big.substr(0, 8388608));
  m.Touch("small.txt", "{\"a\": 1}\n");
  EXPECT_EQ(ReadTextFile(m.Root() + "small.txt"), "{\"a\": 1}\n");
  EXPECT_EQ(ReadTextFile(m.Root() + "missing.txt"), "");
  EXPECT_EQ(ReadTextFile(m.Root()), "");
}

TEST(FileReaders, AFifoIsNeitherReadNorWaitedFor) {
  ModsFolder m;
  std::string fifo = m.Root() + "exheader.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Existence alone doesn't mean a path can be read: the FIFO exists, yet both readers turn it
  // down.
  EXPECT_TRUE(PathExists(fifo));
  std::vector<uint8_t> out = {9};
  EXPECT_FALSE(WithoutBlocking(fifo, [&] { return ReadFileBytes(fifo.c_str(), out, 2048); }));
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  EXPECT_EQ(WithoutBlocking(fifo, [&] { return ReadTextFile(fifo); }), "");
}

TEST(PathExists, AnythingThereLinksFollowed) {
  ModsFolder m;
  m.Touch("file");
  ASSERT_EQ(symlink((m.Root() + "file").c_str(), (m.Root() + "good").c_str()), 0);
  ASSERT_EQ(symlink((m.Root() + "none").c_str(), (m.Root() + "dangling").c_str()), 0);
  EXPECT_TRUE(PathExists(m.Root() + "file"));
  EXPECT_TRUE(PathExists(m.Root()));
  EXPECT_TRUE(PathExists(m.Root() + "good"));
  // The link itself is there, but its missing target decides.
  EXPECT_FALSE(PathExists(m.Root() + "dangling"));
  EXPECT_FALSE(PathExists(m.Root() + "none"));
}

TEST(OpenWithDesktop, RunsXdgOpenAndLeavesNoZombie) {
  ModsFolder m;
  m.Mkdir("bin");
  m.Mkdir("marks");
  std::string script = m.Root() + "bin/xdg-open";
  // Each run writes its first argument to a file named after its own process id, so twenty runs
  // leave twenty marks.
  m.Touch("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + m.Root() + "marks/$$\"\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // Copied into a string, since setenv may invalidate the pointer that getenv returned.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // PATH is replaced, not extended, so a real xdg-open on the machine can't be started.
  setenv("PATH", (m.Root() + "bin").c_str(), 1);
  for (int i = 0; i < 20; i++) OpenWithDesktop(m.Root() + "folder with spaces/");
  // Without an xdg-open on PATH nothing happens and nothing is said.
  setenv("PATH", (m.Root() + "marks").c_str(), 1);
  testing::internal::CaptureStderr();
  OpenWithDesktop(m.Root());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("PATH", old_path.c_str(), 1);

  // Generous bound: the waiter threads reap as soon as each child ends.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed: a mark appears before its script has ended, and the child must
  // then still be reaped.
  while ((CountEntries(m.Root() + "marks") < 20 || Children().first > 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(CountEntries(m.Root() + "marks"), 20);
  EXPECT_EQ(Children(), std::make_pair(0, 0));
  DIR* d = opendir((m.Root() + "marks").c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    // The shell creates the mark before printf fills it, so the content is compared only after the
    // wait. A path split at its spaces would leave just the first part here.
    EXPECT_EQ(qmtest::read_file(m.Root() + "marks/" + e->d_name), m.Root() + "folder with spaces/");
  }
  if (d) closedir(d);
}
