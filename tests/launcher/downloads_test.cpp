// Downloads through curl (a stand-in on PATH): the two runners, the update
// log, the argument vectors and the files' digests.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

using namespace QM;
using qmtest::read_file;
using qmtest::wait_for;
using qmtest::write_file;

// Generous: a loaded machine may be slow to run the stand-in.
constexpr int kWaitMs = 60000;

// Runs the launcher's two download runners, DownloadWithProgress and PackTool, against a scripted
// curl and checks what they return, log and leave in the shared state. That state outlives a
// single test, so SetUp puts it back to known values before each one. Tests that watch a download
// run the blocking runner through std::async while the test thread polls the state under its mutex
// and releases the script's steps one by one. The last two tests use no curl: they check file
// digests and the reading of a child's output.
class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Held to the end of SetUp, so the pack job's mutex below is taken while this one is held.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.user_folder_path = user_.path();
    launcher_state.update_state = kUpdateOffered;
    // "before" and -1 are marks that no progress report in these tests produces. A test that still
    // finds them afterwards knows the runner left the status alone.
    launcher_state.update_status = "before";
    launcher_state.update_progress = -1.0f;
    launcher_state.download_child = ChildProcess{};
    PackDownloadState& job = PackDownload();
    std::lock_guard<std::mutex> job_lock(job.mutex);
    // PackCancelledBeforeTheChildExistedStillEndsIt leaves this flag set; carried over, it could
    // end the next test's download.
    job.cancel = false;
    // The tests call PackTool directly, without the code that starts a job, so the running state
    // is set here.
    job.state = kJobRunning;
    job.status = "before";
    job.progress = -1.0f;
  }
  std::string UpdateLog() const { return read_file(UpdateLogPath().string()); }

  qmtest::TempDir user_{"downloads-user"};
  // Constructed before SetUp and the test body, so PATH already leads to the script when a runner
  // starts curl. Each test has its own fixture object and with it an empty control folder: no
  // released step or recorded call carries over.
  qmtest::FakeCurl curl_;
};

struct Progress {
  std::string status;
  float progress;
  bool operator==(const Progress&) const = default;
};

// Copies both fields under one lock, so the text and the fraction belong to the same moment.
Progress UpdateProgress() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  return {launcher_state.update_status, launcher_state.update_progress};
}

// The pack job's fields have a mutex of their own; launcher_mutex does not guard them.
Progress PackProgress() {
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  return {job.status, job.progress};
}

// Drives the stand-in's growing file through its steps: nothing there yet,
// half of the expected MiB, then more than expected (the fraction held at 1).
void ExpectGrowingProgress(const qmtest::FakeCurl& curl, const std::function<Progress()>& read,
                           std::future<bool>& done) {
  // Polls for the exact pair, because the runner notices the file's growth some time after the
  // script has written it.
  auto reaches = [&](const Progress& want) {
    return wait_for([&] { return read() == want; }, kWaitMs);
  };
  // These checks don't stop the function on failure, so every step still gets released. An early
  // return would hang the test: a future from std::async blocks in its destructor until the runner
  // returns, and the script loops until step3 exists.
  EXPECT_TRUE(reaches({"Downloading: 0.0 MB of 1.0 MB", 0.0f})) << read().status;
  curl.Release("step1");
  // 524288 of 1048576 bytes: fraction 0.5.
  EXPECT_TRUE(reaches({"Downloading: 0.5 MB of 1.0 MB", 0.5f})) << read().status;
  curl.Release("step2");
  // 524288 + 1048576 = 1572864 bytes. The text shows the true 1.5 MB, while 1.5 as a fraction is
  // capped at 1.
  EXPECT_TRUE(reaches({"Downloading: 1.5 MB of 1.0 MB", 1.0f})) << read().status;
  curl.Release("step3");
  EXPECT_TRUE(done.get());
}

TEST_F(Downloads, SuccessLogsTheCommandAndCurlsOwnOutputOnly) {
  std::string target = user_.file("file.bin");
  std::vector<std::string> args = CurlFileArgs(target, "https://example.invalid/ok");
  EXPECT_TRUE(DownloadWithProgress(args, target, 0));
  EXPECT_EQ(read_file(target), "hello");
  // The whole log is compared: the command after "> ", then what curl wrote to standard error. A
  // success adds no "(exit 0)" line.
  EXPECT_EQ(UpdateLog(), "> curl -sSfL --retry 2 --connect-timeout 30 -o " + target +
                             " https://example.invalid/ok\nfake: fetched\n");
  // No expected size: the caller's status stays.
  EXPECT_EQ(UpdateProgress(), (Progress{"before", -1.0f}));
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // A pid above 0 is taken for a running child by whoever wants to stop it, and the system may
  // reuse a reaped pid, so both fields must go back to -1.
  EXPECT_EQ(launcher_state.download_child.pid, -1);
  EXPECT_EQ(launcher_state.download_child.fd, -1);
}

TEST_F(Downloads, FailureEndsTheLogWithTheExitStatus) {
  std::string target = user_.file("missing.bin");
  EXPECT_FALSE(
      DownloadWithProgress(CurlFileArgs(target, "https://example.invalid/fail"), target, 4096));
  std::string log = UpdateLog();
  EXPECT_NE(log.find("curl: (22) The requested URL returned error: 404\n"), std::string::npos)
      << log;
  // The line feed in front makes sure the status stands on a line of its own.
  EXPECT_TRUE(log.ends_with("\n(exit 22)\n")) << log;
}

TEST_F(Downloads, ProgressOfTheUpdateFile) {
  std::string target = user_.file("update.download");
  auto done = std::async(std::launch::async, [&] {
    return DownloadWithProgress(CurlFileArgs(target, "https://example.invalid/grow"), target,
                                1048576);
  });
  ExpectGrowingProgress(curl_, UpdateProgress, done);
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // SetUp left kUpdateOffered and nothing else in this test changes it, so the runner itself made
  // this move.
  EXPECT_EQ(launcher_state.update_state, kUpdateInstalling);
  EXPECT_EQ(launcher_state.download_child.pid, -1);
}

TEST_F(Downloads, TerminatedDownloadReports143) {
  std::string target = user_.file("never.bin");
  auto done = std::async(std::launch::async, [&] {
    return DownloadWithProgress(CurlFileArgs(target, "https://example.invalid/hang"), target, 0);
  });
  // What the launcher does when it closes during a download.
  ASSERT_TRUE(wait_for(
      [] {
        std::lock_guard<std::mutex> lock(launcher_mutex);
        // Until the runner has started curl there is no pid to signal, so the wait tries again.
        if (launcher_state.download_child.pid <= 0) return false;
        kill(launcher_state.download_child.pid, SIGTERM);
        return true;
      },
      kWaitMs));
  EXPECT_FALSE(done.get());
  // 143 is 128 + 15, the shell's way of writing "ended by SIGTERM".
  EXPECT_TRUE(UpdateLog().ends_with("\n(exit 143)\n")) << UpdateLog();
}

TEST_F(Downloads, AddressesThatCouldBeOptionsAreRefused) {
  const char* refused[] = {
      "--config=/etc/passwd", "-K", "file:///etc/passwd", "ftp://x/y", "https://x/a b",
      "https://x/\n-o",       ""};
  for (const char* address : refused) {
    EXPECT_FALSE(CurlAddressAllowed(address)) << address;
    EXPECT_TRUE(CurlFileArgs("/tmp/x", address).empty()) << address;
    EXPECT_TRUE(CurlPackProbeArgs(address).empty()) << address;
  }
  // A refused address gives an empty vector, which the runner must treat as a failed start: it
  // logs that and runs no curl.
  EXPECT_FALSE(DownloadWithProgress(CurlFileArgs(user_.file("x"), "-K"), user_.file("x"), 0));
  EXPECT_TRUE(UpdateLog().ends_with("could not start\n")) << UpdateLog();
  EXPECT_TRUE(curl_.Calls().empty());
  EXPECT_FALSE(PackTool(CurlPackProbeArgs("-K"), "", 0));
}

// Each element reaches curl as one argument, so the Accept header keeps its space without quoting.
// With -f an HTTP error becomes a failing exit status instead of a saved error page. CurlFileArgs
// sets no --max-time, so a large file may take as long as it needs, while the patch has 120
// seconds in all.
TEST_F(Downloads, ArgumentVectors) {
  const std::string a = "https://example.invalid/f";
  EXPECT_EQ(CurlReleaseListArgs("/u/releases.json", a),
            (std::vector<std::string>{"curl", "-sSfL", "--max-time", "20", "--connect-timeout",
                                      "10", "-H", "Accept: application/vnd.github+json", "-o",
                                      "/u/releases.json", a}));
  EXPECT_EQ(CurlFileArgs("/u/f.zip", a),
            (std::vector<std::string>{"curl", "-sSfL", "--retry", "2", "--connect-timeout", "30",
                                      "-o", "/u/f.zip", a}));
  EXPECT_EQ(CurlPackProbeArgs(a), (std::vector<std::string>{"curl", "-sSIL", "--connect-timeout",
                                                            "15", "--max-time", "30", a}));
  EXPECT_EQ(CurlFps60PatchArgs("/u/p.bps", a),
            (std::vector<std::string>{"curl", "-sSfL", "--retry", "2", "--connect-timeout", "30",
                                      "--max-time", "120", "-o", "/u/p.bps", a}));
}

TEST_F(Downloads, UpdateLogCreatesItsFolderAndAppends) {
  AppendUpdateLog("first");
  AppendUpdateLog("second");
  EXPECT_EQ(UpdateLog(), "first\nsecond\n");
  EXPECT_EQ(UpdateLogPath(), user_.path() + "/qm/update.log");
  EXPECT_EQ(UpdateFolder(), user_.path() + "/qm/update");
  EXPECT_EQ(LogsFolder(), user_.path() + "/logs");
}

TEST_F(Downloads, PackProbeCollectsTrimmedLines) {
  std::string out;
  // With no file to watch and no expected size, the job's status must stay as SetUp left it.
  EXPECT_TRUE(PackTool(CurlPackProbeArgs("https://example.invalid/probe"), "", 0, &out));
  // Carriage returns and blanks go, a quoted last line without its line
  // feed loses its quotes.
  EXPECT_EQ(out,
            "HTTP/1.1 302 Found\nLocation: https://x/y\n\nHTTP/1.1 200 OK\n"
            "Content-Length: 1234\nquoted\n");
  EXPECT_EQ(PackProgress(), (Progress{"before", -1.0f}));
}

TEST_F(Downloads, PackFileProgressAndFailure) {
  std::string zip = user_.file("pack.zip");
  auto done = std::async(std::launch::async, [&] {
    return PackTool(CurlFileArgs(zip, "https://example.invalid/grow"), zip, 1048576);
  });
  ExpectGrowingProgress(curl_, PackProgress, done);
  // The script writes no file for this address: exit status 22 alone makes the call fail, whatever
  // the first download left at zip.
  EXPECT_FALSE(PackTool(CurlFileArgs(zip, "https://example.invalid/fail"), zip, 1048576));
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  // PackTool answers through its return value and leaves closing the job to its caller.
  EXPECT_EQ(job.state, kJobRunning);
  EXPECT_EQ(job.child.pid, -1);
}

TEST_F(Downloads, PackCancelledBeforeTheChildExistedStillEndsIt) {
  {
    // The inner scope gives the mutex back before PackTool runs. std::mutex is not recursive, so
    // locking it again on this thread would hang.
    PackDownloadState& job = PackDownload();
    std::lock_guard<std::mutex> lock(job.mutex);
    job.cancel = true;
  }
  // Without the early SIGTERM this would wait for the stand-in's minute.
  EXPECT_FALSE(PackTool(CurlFileArgs(user_.file("p.zip"), "https://example.invalid/hang"), "", 0));
  PackDownloadState& job = PackDownload();
  std::lock_guard<std::mutex> lock(job.mutex);
  EXPECT_EQ(job.child.pid, -1);
  EXPECT_EQ(job.child.fd, -1);
}

// The 56-byte text needs a second block: with the padding byte and the 8-byte length it comes to
// 65 bytes, one more than a block holds. A million bytes fill exactly 15625 blocks, so their
// padding takes a block of its own.
TEST(FileSha256Hex, Digests) {
  qmtest::TempDir dir("sha");
  struct DigestCase {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    write_file(dir.file("f"), c.data);
    EXPECT_EQ(FileSha256Hex(dir.file("f")), c.hex) << c.data.size() << " bytes";
  }
  EXPECT_EQ(FileSha256Hex(dir.file("missing")), "");
  // A folder opens but cannot be read: no digest.
  EXPECT_EQ(FileSha256Hex(dir.path()), "");
}

TEST(ReadChildLines, LinesOfAChild) {
  ChildProcess child;
  // The shell writes "err" first, then four lines: " a \r", an empty one, "b" and a quoted c
  // without a line feed.
  ASSERT_TRUE(SpawnProcess({"sh", "-c", "echo err >&2; printf ' a \\r\\n\\nb\\n\"c\"'"}, "", true,
                           "", true, child));
  std::vector<std::string> lines;
  ReadChildLines(child, [&](const std::string& l) { lines.push_back(l); });
  // Looked at before ReapChild, since a reaped child has no exit status left to ask for.
  EXPECT_EQ(PeekChildExit(child.pid), 0);
  ReapChild(child);
  // Standard error through the same pipe; lines trimmed, an empty one kept,
  // the last one without its line feed too.
  EXPECT_EQ(lines, (std::vector<std::string>{"err", "a", "", "b", "c"}));
}

}  // namespace
