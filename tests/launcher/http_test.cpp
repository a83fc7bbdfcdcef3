// The bug report's web requests: the texts around them and the POST itself
// against a stand-in curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace QM;
using qmtest::read_file;
using qmtest::write_file;

TEST(JsonEscape, Cases) {
  struct EscapeCase {
    std::string in, out;
  } cases[] = {
      {"abc", "\"abc\""},
      {"", "\"\""},
      {"a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\xE9", "\"\xEF\xBF\xBD\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      // A cut-off sequence: one replacement per byte.
      {"x\xE2\x82", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // A wrong continuation byte: the lead is replaced, scanning goes on
      // at the next byte.
      {"\xC3"
       "A",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF5\x80\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Only the shape is checked: an encoded surrogate passes.
      {"\xED\xA0\x80", "\"\xED\xA0\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << "in: " << c.in;
}

// The result is a tail for a sentence, which is why it begins with a colon or a space. Status 0 is
// decided before the body is looked at, so the message "ignored" doesn't show. Otherwise the
// number is given, and the message joins it only when the body is a JSON object with a string
// under that key: the number 7, an array and an HTML page all leave just the status.
TEST(GitHubErrorText, Cases) {
  struct ErrorCase {
    int32_t status;
    std::string body, out;
  } cases[] = {
      {0, R"({"message":"ignored"})", ": GitHub did not answer (check the internet connection)"},
      {422, R"({"message":"Validation Failed","errors":[]})", " (422: Validation Failed)"},
      {401, R"({"message":"Bad credentials"})", " (401: Bad credentials)"},
      {500, "<html>oops</html>", " (500)"},
      {502, "", " (502)"},
      {404, R"({"message":7})", " (404)"},
      {403, R"(["message"])", " (403)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GitHubErrorText(HttpAnswer{c.status, c.body}), c.out) << c.status << " " << c.body;
  }
}

// curl's -D file collects the headers of each response in a row, interim and redirect ones
// included. A status line counts only at the start of a line, so the 500 inside X-Note is passed
// over. A later status line without a number still replaces the earlier one: 404 followed by
// "HTTP/1.0 xyz" gives 0.
TEST(HttpStatusFromHeaders, LastStatusLineWins) {
  struct StatusCase {
    const char* headers;
    int32_t status;
  } cases[] = {
      {"", 0},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nServer: x\r\n\r\n", 201},
      {"HTTP/2 302\r\nlocation: /y\r\n\r\nHTTP/2 200\r\n\r\n", 200},
      {"HTTP/1.1 200 OK\r\nX-Note: see HTTP/1.1 500 here\r\n\r\n", 200},
      {"HTTP/1.1 404 Not Found\r\nX-Note:\nHTTP/1.0 xyz\r\n", 0},
      {"Server: HTTP/1.1 500\r\n", 0},
      {"HTTP/1.1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpStatusFromHeaders(c.headers), c.status) << c.headers;
}

// The first flag adds a Content-Type and the second makes it the form type instead of JSON. An
// empty token leaves out the Authorization line. The whole text is compared, so the order of the
// lines and the line feed after each one count too.
TEST(HttpRequestHeaders, AcceptContentTypeAndToken) {
  EXPECT_EQ(HttpRequestHeaders("https://api.github.com/gists", true, false, "tok"),
            "Accept: application/vnd.github+json\nX-GitHub-Api-Version: 2022-11-28\n"
            "User-Agent: Quillmere-launcher/0.1.1\nContent-Type: application/json\n"
            "Authorization: Bearer tok\n");
  // The same site without the "api." host gets the plain Accept value and no API version line.
  EXPECT_EQ(HttpRequestHeaders("https://github.com/login/device/code", true, true, ""),
            "Accept: application/json\nUser-Agent: Quillmere-launcher/0.1.1\n"
            "Content-Type: application/x-www-form-urlencoded\n");
  // The host alone, without the slash after it, is not the API.
  EXPECT_EQ(HttpRequestHeaders("https://api.github.com", false, false, ""),
            "Accept: application/json\nUser-Agent: Quillmere-launcher/0.1.1\n");
}

class HttpPostTest : public ::testing::Test {
 protected:
  // Under a mask of 022 a file created with the usual 0666 ends up as 644, so the 600 modes
  // checked below can't come from the environment.
  void SetUp() override {
    // What most desktops give: files readable by everyone unless made otherwise.
    old_umask_ = umask(022);
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.user_folder_path = user_.path();
    launcher_state.report_token.clear();
    // One test sets this flag, and left set it would end the next test's request as well.
    launcher_state.report_cancel = false;
    launcher_state.report_child = ChildProcess{};
  }
  // The mask belongs to the whole process, so later tests would inherit it.
  void TearDown() override { umask(old_umask_); }
  // Takes launcher_mutex itself. The mutex isn't recursive, so a caller must not hold it.
  void SetToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_token = token;
  }
  // Returns the whole file, so a test that compares it for equality also shows that nothing else
  // was logged.
  std::string ReportLog() const { return read_file(user_.file("qm/report.log")); }
  // None of the request's four files outlives the call.
  void ExpectNoRequestFiles() const {
    // exists() is also false when the folder is missing, so this says nothing about whether
    // ReportFolder() itself stays.
    for (const char* name : {"request.txt", "headers.txt", "answer-headers.txt", "answer.txt"}) {
      EXPECT_FALSE(std::filesystem::exists(ReportFolder() / name)) << name;
    }
  }
  // Compares whole arguments: an option that is merely part of a longer argument doesn't count.
  bool Has(const std::vector<std::string>& args, const std::string& a) const {
    return std::find(args.begin(), args.end(), a) != args.end();
  }

  // Built before SetUp runs, which needs its path, and destroyed after curl_ because members go in
  // reverse order.
  qmtest::TempDir user_{"http-user"};
  qmtest::FakeCurl curl_;
  mode_t old_umask_ = 0;
};

TEST_F(HttpPostTest, JsonBodyWithTokenAndTheLastStatusLine) {
  SetToken("secret-token");
  const std::string url = "https://api.github.com/repos/o/r/issues";
  // The third argument marks a form body and the fourth asks for the held token to be sent.
  HttpAnswer a = HttpPost(url + "/created", R"({"title":"x"})", false, true);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"id":"7"})");
  EXPECT_EQ(curl_.Seen("seen-body"), R"({"title":"x"})");
  EXPECT_EQ(curl_.Seen("seen-headers"),
            "Accept: application/vnd.github+json\nX-GitHub-Api-Version: 2022-11-28\n"
            "User-Agent: Quillmere-launcher/0.1.1\nContent-Type: application/json\n"
            "Authorization: Bearer secret-token\n");
  // The token's file, and the answer's that may hold one, are the user's
  // alone while they exist.
  EXPECT_EQ(curl_.Seen("seen-mode"), "600\n");
  // Made the plain way these files would show 644 here. The two that curl writes its output to are
  // held to 600 as well.
  EXPECT_EQ(curl_.Seen("seen-modes"),
            "request.txt 600\nheaders.txt 600\nanswer-headers.txt 600\nanswer.txt 600\n");
  std::string folder = ReportFolder().string();
  // Has to stop the test on failure, since the next check indexes the first call.
  ASSERT_EQ(curl_.Calls().size(), 1u);
  // Arguments can be read in the system's process list, so the token travels in headers.txt and
  // just the file's name stands here. The comparison fixes the order of the options too.
  EXPECT_EQ(
      curl_.Calls()[0],
      (std::vector<std::string>{"curl", "-sS", "--max-time", "300", "--connect-timeout", "20", "-X",
                                "POST", "-H", "@" + folder + "/headers.txt", "-D",
                                folder + "/answer-headers.txt", "-o", folder + "/answer.txt",
                                "--data-binary", "@" + folder + "/request.txt", url + "/created"}));
  ExpectNoRequestFiles();
  EXPECT_EQ(ReportLog(), "POST " + url + "/created: 201\n");
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // No child may stay on record: a later cancel could otherwise signal an unrelated process that
  // had been given the same number.
  EXPECT_EQ(launcher_state.report_child.pid, -1);
}

// The token is asked for but SetUp left it empty, so no Authorization line is sent. The empty body
// likewise drops both --data-binary and the Content-Type, although the form flag is set.
TEST_F(HttpPostTest, EmptyFormBodyWithoutATokenHeld) {
  HttpAnswer a = HttpPost("https://github.com/login/created", "", true, true);
  EXPECT_EQ(a.status, 201);
  ASSERT_EQ(curl_.Calls().size(), 1u);
  EXPECT_FALSE(Has(curl_.Calls()[0], "--data-binary"));
  EXPECT_EQ(curl_.Seen("seen-body"), "");
  EXPECT_EQ(curl_.Seen("seen-headers"),
            "Accept: application/json\nUser-Agent: Quillmere-launcher/0.1.1\n");
  ExpectNoRequestFiles();
}

TEST_F(HttpPostTest, NoAnswerLeavesNoStaleBody) {
  std::filesystem::create_directories(ReportFolder());
  // Together the two planted files look like a finished 200 answer. A curl that can't connect
  // receives nothing to replace them with, so they must be gone before the result is read.
  write_file((ReportFolder() / "answer.txt").string(), "stale body");
  write_file((ReportFolder() / "answer-headers.txt").string(), "HTTP/1.1 200 OK\r\n");
  HttpAnswer a = HttpPost("https://github.com/login/refused", "device_code=x", true, false);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.body, "");
  ExpectNoRequestFiles();
  // curl's own error lands in the log before the request's line.
  EXPECT_EQ(ReportLog(),
            "curl: (7) Failed to connect\nPOST https://github.com/login/refused: no answer\n");
}

TEST_F(HttpPostTest, CancelBeforeTheChildExistedStillEndsIt) {
  {
    // The scope gives the mutex back before HttpPost. Held any longer, it would deadlock a request
    // that locks it to record its child.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_cancel = true;
  }
  // Without the early SIGTERM this would wait for the stand-in's minute.
  HttpAnswer a = HttpPost("https://api.github.com/gists/hang", "{}", false, true);
  // A canceled request looks like one that got no answer: callers see status 0 in both cases.
  EXPECT_EQ(a.status, 0);
  ExpectNoRequestFiles();
}

TEST_F(HttpPostTest, UnwritableRequestStartsNothing) {
  // A file where the request folder should be.
  std::filesystem::create_directories(user_.file("qm"));
  // A plain file in the folder's place makes the write fail even for root, which permission bits
  // would not.
  write_file(ReportFolder().string(), "");
  HttpAnswer a = HttpPost("https://api.github.com/gists/created", "{}", false, false);
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(curl_.Calls().empty());
  EXPECT_EQ(ReportLog(), "could not write " + (ReportFolder() / "request.txt").string() + "\n");

  // With no body to write, the headers' file is what fails.
  HttpAnswer b = HttpPost("https://api.github.com/gists/created", "", false, false);
  EXPECT_EQ(b.status, 0);
  EXPECT_TRUE(curl_.Calls().empty());
  // Only the end is compared because the log still holds the first request's line.
  EXPECT_TRUE(ReportLog().ends_with("no curl, or the request's headers could not be written\n"));
}

}  // namespace
