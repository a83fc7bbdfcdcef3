// The bug report's thread against a stand-in for GitHub: the device sign-in
// and its poll waits on an injected clock, the gist and the issue, the
// failures, the cancel, and the texts that go up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_internal.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/wait_for.h"

namespace {

using namespace QM;
using qmtest::read_file;
using qmtest::write_file;

// The name carries the session's start: ReportIssueBody turns this one into "started 2026-12-01
// 10:20:30". The same name keys the gist's file and the entry in uploaded_logs.
constexpr const char* kLog = "quillmere_2026-12-01_10-20-30.log";

// The poll's pauses, on a clock that moves only when the thread pauses.
struct FakeTime {
  // Starts at the clock's epoch. FakeSleep adds to it, and the thread reads it through FakeClock,
  // so a deadline can pass without any real time going by.
  std::chrono::steady_clock::time_point now{};
  std::string count_file;            // the stand-in's count of token polls
  std::map<int, int64_t> waited_ms;  // per token polls made before the pause
  int sleeps = 0;
  // FakeSleep counts from 1, so -1 matches no pause and the run isn't cancelled.
  int cancel_at = -1;  // the pause at which the user cancels
  // What the launcher showed at the first pause, while the thread was waiting for the user. The
  // code is cleared later, so it has to be sampled here.
  int32_t state_seen = -1;
  std::string code_seen, link_seen;
} g_time;

// Runs on the report thread in place of its real pause. It takes launcher_mutex itself, which is
// not recursive, so the thread must have let go of that lock before it pauses.
void FakeSleep(std::chrono::milliseconds pause) {
  FakeTime& t = g_time;
  if (t.sleeps++ == 0) {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    t.state_seen = launcher_state.report_state;
    t.code_seen = launcher_state.report_code;
    t.link_seen = launcher_state.report_link;
  }
  // The counter has already been raised above, so cancel_at = 73 cancels in the 73rd pause.
  if (t.sleeps == t.cancel_at) {
    // What the cancel action does to the fields.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_cancel = true;
    launcher_state.report_state = kReportIdle;
    launcher_state.report_code.clear();
    launcher_state.report_message = "Not sent.";
  }
  // Pauses are added up per wait, so a wait cut into many short pauses still shows as one total.
  // Before the first poll there is no count file, read_file gives an empty text and atoi turns
  // that into 0, the key of the first wait.
  t.waited_ms[atoi(read_file(t.count_file).c_str())] += pause.count();
  t.now += pause;
}
std::chrono::steady_clock::time_point FakeClock() { return g_time.now; }

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(curl_); }
  // A fresh report with nothing held, answered by that stand-in.
  void Reset(const qmtest::FakeCurl& curl) {
    // Static, so the real functions are taken once, at the first Reset of the process. A test that
    // calls Reset again would otherwise save the fakes as the real ones, and TearDown would put
    // the fakes back.
    static void (*const real_sleep)(std::chrono::milliseconds) = report_sleep;
    static std::chrono::steady_clock::time_point (*const real_clock)() = report_clock;
    real_sleep_ = real_sleep;
    real_clock_ = real_clock;
    // Clears cancel_at too, so a test that cancels must set it after Reset.
    g_time = FakeTime{};
    g_time.count_file = curl.File("count-access_token");
    report_sleep = FakeSleep;
    report_clock = FakeClock;
    static const std::string bin = qmtest::make_program_temp_dir("report-bin");
    static const bool on_path = [] {
      write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> \"$FAKE_CURL_DIR/opened\"\n");
      chmod((bin + "/xdg-open").c_str(), 0755);
      return setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1) == 0;
    }();
    (void)on_path;
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.user_folder_path = user_.path();
    // No token sends the thread through the sign-in. Tests that want to start at the gist call
    // SetToken afterwards.
    launcher_state.report_token.clear();
    launcher_state.report_cancel = false;
    launcher_state.report_state = kReportSending;  // as the send action leaves it
    launcher_state.report_message = "Starting";
    launcher_state.report_issue.clear();
    // A log listed here is not uploaded again, so an entry from an earlier test would make the
    // gist step vanish.
    launcher_state.uploaded_logs.clear();
    launcher_state.game_side = false;
  }
  void TearDown() override {
    report_sleep = real_sleep_;
    report_clock = real_clock_;
  }
  // The thread finds the log by the name in the first field, under logs in the user folder.
  void WriteLog(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(user_.file("logs"));
    write_file(user_.file("logs/" + name), text);
  }
  void SetToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_token = token;
  }
  std::string Token() {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    return launcher_state.report_token;
  }
  // Both values are read under one lock, so the state and the message belong to the same moment.
  std::pair<int32_t, std::string> Outcome() {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    return {launcher_state.report_state, launcher_state.report_message};
  }
  // The answers in the order ReportIssueBody reads them: log name, title, what happened, where,
  // setup, screenshots or video. The last two are left empty, which the issue shows as "_No
  // response_".
  static std::vector<std::string> Fields(const std::string& log = kLog) {
    return {log, "The bridge falls", "I fell through", "North bridge", "", ""};
  }
  // The last path element of every address curl was given, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    for (const auto& call : curl_.Calls()) {
      // The address is the last argument of each curl call. An address ending in "/gists" gives
      // "gists", and those short names are also what Reply and the seen- files go by.
      const std::string& url = call.back();
      steps.push_back(url.substr(url.rfind('/') + 1));
    }
    return steps;
  }
  void GistAndIssueAnswer() {
    // Without a call number the answer holds for each call to that address, so tests may send
    // several times after one setup.
    curl_.Reply("gists", 201, R"({"html_url":"https://gist.github.com/u/abc"})");
    curl_.Reply("issues", 201,
                R"({"html_url":"https://github.com/quillmere/quillmere/issues/7","number":7})");
  }
  // The JSON body of the n-th call to an address ending in name.
  JsonValue Body(const std::string& name, int n) {
    // Calls are counted from 1 for each address, so Body("gists", 1) is the first upload whatever
    // was asked before it.
    std::string text = curl_.Seen("seen-body-" + name + "-" + std::to_string(n));
    JsonReader reader{text, 0, true};
    JsonValue v = ParseJson(reader);
    EXPECT_TRUE(reader.ok) << text;
    return v;
  }
  // The pointer reaches into v, so v must outlive it. A missing key gives null, which lets a test
  // tell "absent" from "false" or "empty".
  static const JsonValue* Member(const JsonValue& v, const std::string& key) {
    for (const JsonMember& m : v.members)
      if (m.first == key) return &m.second;
    return nullptr;
  }

  qmtest::TempDir user_{"report-user"};
  qmtest::FakeCurl curl_;
  void (*real_sleep_)(std::chrono::milliseconds) = nullptr;
  std::chrono::steady_clock::time_point (*real_clock_)() = nullptr;
};

TEST_F(ReportTest, SignsInUploadsTheLogAndOpensTheIssue) {
  const std::string log =
      "[10:20:30.000 +0.0] native: Quillmere 0.1.1, Linux x64, build 5\n"
      "[10:20:31.000 +1.0] game: Brambleton\n"
      "[10:40:31.000 +1201.0] exit: the session ended (closed) after 0:20:01\n";
  WriteLog(kLog, log);
  // An interval of 2 is raised to 5; no expires_in gives 900 s; an http page
  // is not opened.
  curl_.Reply("code", 200,
              R"({"device_code":"dev-1","user_code":"WXYZ-1234",)"
              R"("verification_uri":"http://github.example/login/device","interval":2})");
  // The last number is the poll that gets this answer. The pending answer leaves the wait at 5 s,
  // slow_down with an interval sets it to 10 s, and slow_down without one adds 5 s to make 15 s.
  // The dropped connection and the unreadable answer then keep it at 15 s.
  curl_.Reply("access_token", 200, R"({"error":"authorization_pending"})", 1);
  curl_.Reply("access_token", 200, R"({"error":"slow_down","interval":10})", 2);
  curl_.Reply("access_token", 200, R"({"error":"slow_down"})", 3);
  curl_.Reply("access_token", 0, "", 4);  // a dropped connection keeps polling
  curl_.Reply("access_token", 200, "not json", 5);
  curl_.Reply("access_token", 200, R"({"access_token":"gho_s3cret","token_type":"bearer"})", 6);
  GistAndIssueAnswer();

  // Runs on the test's own thread, so the checks below need no join. The six waits add up to 65 s
  // on the fake clock, well inside the 900 s.
  ReportThread(Fields(), false);

  EXPECT_EQ(Outcome(), std::make_pair(int32_t(kReportSent),
                                      std::string("Sent as issue #7. Thank you! Replies come to "
                                                  "your GitHub notifications.")));
  EXPECT_EQ(Steps(), (std::vector<std::string>{"code", "access_token", "access_token",
                                               "access_token", "access_token", "access_token",
                                               "access_token", "gists", "issues"}));
  // Waits before each poll, keyed by the polls made before them.
  EXPECT_EQ(g_time.waited_ms,
            (std::map<int, int64_t>{
                {0, 5000}, {1, 5000}, {2, 10000}, {3, 15000}, {4, 15000}, {5, 15000}}));
  EXPECT_EQ(g_time.state_seen, kReportSigningIn);
  EXPECT_EQ(g_time.code_seen, "WXYZ-1234");
  // The link shown is the https page on github.com and not the http address from the answer, and
  // the browser is given the same one.
  EXPECT_EQ(g_time.link_seen, "https://github.com/login/device");
  // The browser stub is a process of its own and may write its line after ReportThread has
  // returned, hence the wait before the exact comparison.
  EXPECT_TRUE(qmtest::wait_for([&] { return !curl_.Seen("opened").empty(); }));
  EXPECT_EQ(curl_.Seen("opened"), "https://github.com/login/device\n");
  EXPECT_EQ(Token(), "gho_s3cret");
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.report_issue, "https://github.com/quillmere/quillmere/issues/7");
    // The code is of no use once the sign-in is done, so it must not stay on show.
    EXPECT_TRUE(launcher_state.report_code.empty());
    EXPECT_EQ(launcher_state.uploaded_logs[kLog], "https://gist.github.com/u/abc");
  }

  // The sign-in asks without a token; the token goes only to the API.
  EXPECT_EQ(curl_.Seen("seen-body-code-1"), "client_id=&scope=public_repo%20gist");
  // The colons of the grant type go up as %3A and the space between the two scopes as %20, because
  // the body is form-encoded. The device code is the one from the first answer.
  EXPECT_EQ(curl_.Seen("seen-body-access_token-1"),
            "client_id=&device_code=dev-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%"
            "3Adevice_code");
  EXPECT_EQ(curl_.Seen("seen-headers-code-1").find("Authorization"), std::string::npos);
  // Call 6 is the one whose answer brings the token, so even the last sign-in request went out
  // without it.
  EXPECT_EQ(curl_.Seen("seen-headers-access_token-6").find("Authorization"), std::string::npos);
  EXPECT_NE(curl_.Seen("seen-headers-gists-1").find("Authorization: Bearer gho_s3cret\n"),
            std::string::npos);
  EXPECT_NE(curl_.Seen("seen-headers-issues-1").find("Authorization: Bearer gho_s3cret\n"),
            std::string::npos);
  // The token is never written where it could be read later.
  const std::string report_log = read_file(user_.file("qm/report.log"));
  EXPECT_EQ(report_log.find("gho_s3cret"), std::string::npos);
  EXPECT_NE(report_log.find("sign-in: waiting for the code to be entered on "
                            "https://github.com/login/device\n"),
            std::string::npos);
  EXPECT_NE(report_log.find("sign-in: done\n"), std::string::npos);
  EXPECT_NE(report_log.find("sent as issue #7\n"), std::string::npos);
  // Walks the whole user folder, not just report.log, so a token saved in any file left there
  // fails the test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(user_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path().string()).find("gho_s3cret"), std::string::npos)
          << entry.path();
    }
  }

  // A secret gist of the whole log, named by the log.
  JsonValue gist = Body("gists", 1);
  EXPECT_EQ(JsonStringMember(gist, "description"),
            std::string("Quillmere: the session log of a bug report (") + kLog + ")");
  ASSERT_NE(Member(gist, "public"), nullptr);
  // The type is checked as well as the value: "public" has to be a real JSON false, and the text
  // "false" would not do.
  EXPECT_EQ(Member(gist, "public")->type, JsonBool);
  EXPECT_FALSE(Member(gist, "public")->boolean);
  const JsonValue* file = Member(*Member(gist, "files"), kLog);
  ASSERT_NE(file, nullptr);
  // The log is far below the size at which ReportLogUpload starts cutting, so it must arrive byte
  // for byte.
  EXPECT_EQ(JsonStringMember(*file, "content"), log);

  JsonValue issue = Body("issues", 1);
  EXPECT_EQ(JsonStringMember(issue, "title"), "The bridge falls");
  // Compares with ReportIssueBody's own output, which shows that the thread passes on the gist's
  // address, the log's lines and both flags. The layout itself is pinned by the ReportIssueBody
  // test at the end.
  EXPECT_EQ(
      JsonStringMember(issue, "body"),
      ReportIssueBody(Fields(), "https://gist.github.com/u/abc", SplitLogLines(log), false, false));
  const JsonValue* labels = Member(issue, "labels");
  ASSERT_NE(labels, nullptr);
  ASSERT_EQ(labels->items.size(), 1u);
  EXPECT_EQ(labels->items[0].string, "bug");
}

// The device code, the token and the log pass through the request folder:
// every file there is the user's alone from its first byte, and none is
// left, not even one an earlier, crashed run left readable.
TEST_F(ReportTest, SecretsOnlyEverLieInFilesOfTheUsersOwn) {
  // With this umask a plainly created file would be 0644, so the 600 expected below can only come
  // from the launcher's own doing. The umask belongs to the process and is put back right after
  // the run.
  const mode_t old_umask = umask(022);
  // Made here with the ordinary 0755, so the 0700 checked at the end also proves that a folder
  // already present is narrowed.
  std::filesystem::create_directories(ReportFolder());
  for (const char* name : {"request.txt", "answer.txt"}) {
    // Opening an existing file for writing keeps its old mode. Leftovers at 0644 therefore show
    // whether the launcher makes its request files anew.
    write_file((ReportFolder() / name).string(), "client_id=&device_code=old gho_old");
    chmod((ReportFolder() / name).c_str(), 0644);
  }
  WriteLog(kLog, "[10:20:30.000 +0.0] game: Brambleton\n");
  curl_.Reply("code", 200, R"({"device_code":"dev-1","user_code":"WXYZ-1234"})");
  curl_.Reply("access_token", 200, R"({"access_token":"gho_s3cret"})");
  GistAndIssueAnswer();

  ReportThread(Fields(), false);
  umask(old_umask);

  EXPECT_EQ(Outcome().first, kReportSent) << Outcome().second;
  for (const char* step : {"code", "access_token", "gists", "issues"}) {
    EXPECT_EQ(curl_.Seen(std::string("seen-modes-") + step + "-1"),
              "request.txt 600\nheaders.txt 600\nanswer-headers.txt 600\nanswer.txt 600\n")
        << step;
  }
  struct stat st;
  ASSERT_EQ(stat(ReportFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(ReportFolder()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// Each row is one way for the sign-in to end without a token. All of them must finish as
// kReportFailed with a message for the user, and no gist may be asked for.
TEST_F(ReportTest, SignInFailuresSendNothing) {
  struct Case {
    const char* what;
    // 0 stands for no HTTP answer at all, as when the network is down. It gets its own wording,
    // because there is no status to name.
    int code_status;
    const char* code_body;
    std::vector<std::pair<int, std::string>> polls;  // the last one repeats
    const char* message;
    // Null where the row makes no claim about report.log.
    const char* log_line;
    size_t token_polls;
  };
  // Twelve seconds fall between the second and third poll at the 5 s interval, so the deadline row
  // can tell when the thread checks the time.
  const char* kStarted = R"({"device_code":"d","user_code":"C","expires_in":12})";
  const std::vector<Case> cases = {
      {"GitHub refuses the start",
       500,
       R"({"message":"Boom"})",
       {},
       "GitHub's sign-in could not start (500: Boom). Nothing was sent.",
       nullptr,
       0},
      {"not JSON",
       200,
       "<html>",
       {},
       "GitHub's sign-in could not start (200). Nothing was sent.",
       nullptr,
       0},
      {"no device code",
       200,
       R"({"user_code":"C"})",
       {},
       "GitHub's sign-in could not start (200). Nothing was sent.",
       nullptr,
       0},
      {"no network",
       0,
       "",
       {},
       "GitHub's sign-in could not start: GitHub did not answer (check the internet "
       "connection). Nothing was sent.",
       nullptr,
       0},
      {"declined",
       200,
       kStarted,
       {{200, R"({"error":"access_denied"})"}},
       "The sign-in was declined on GitHub. Nothing was sent.",
       "sign-in: access_denied\n",
       1},
      {"expired on GitHub",
       200,
       kStarted,
       {{200, R"({"error":"authorization_pending"})"}, {200, R"({"error":"expired_token"})"}},
       "The code expired before the sign-in. Send again for a new code.",
       "sign-in: expired_token\n",
       2},
      {"unknown error",
       200,
       kStarted,
       {{400, R"({"error":"unsupported_grant_type"})"}},
       "GitHub's sign-in failed (unsupported_grant_type). Nothing was sent.",
       "sign-in: unsupported_grant_type\n",
       1},
      {"no error named",
       200,
       kStarted,
       {{400, "{}"}},
       "GitHub's sign-in failed (). Nothing was sent.",
       "sign-in: \n",
       1},
      // Polls at 5 s, 10 s and 15 s; the deadline at 12 s ends it after the third.
      {"deadline passes without an answer",
       200,
       kStarted,
       {{0, ""}},
       "The code expired before the sign-in. Send again for a new code.",
       nullptr,
       3},
  };
  WriteLog(kLog, "x\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmtest::FakeCurl curl;
    Reset(curl);
    curl.Reply("code", c.code_status, c.code_body);
    // Answers before the last are tied to their call number, and the last gets 0, which covers the
    // remaining calls. For "expired on GitHub" that means pending for poll 1 and expired_token
    // from poll 2 on.
    for (size_t i = 0; i < c.polls.size(); ++i)
      curl.Reply("access_token", c.polls[i].first, c.polls[i].second,
                 i + 1 < c.polls.size() ? int(i + 1) : 0);
    ReportThread(Fields(), false);
    EXPECT_EQ(Outcome(), std::make_pair(int32_t(kReportFailed), std::string(c.message)));
    // The count file holds the number and a line feed, such as "3\n". It doesn't exist when no
    // poll was made, which reads as an empty text.
    EXPECT_EQ(read_file(curl.File("count-access_token")),
              c.token_polls ? std::to_string(c.token_polls) + "\n" : "");
    EXPECT_FALSE(std::filesystem::exists(curl.File("count-gists")));
    const std::string log = read_file(user_.file("qm/report.log"));
    if (c.log_line) {
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    }
    // The user folder is shared by the rows, so a line left from one could satisfy the search of
    // the next.
    std::filesystem::remove(user_.file("qm/report.log"));
  }
}

TEST_F(ReportTest, AHeldTokenGoesStraightToTheGistUntilGitHubDropsIt) {
  WriteLog(kLog, "x\n");
  SetToken("tok");
  // A 401 means the token is no longer valid. The thread forgets it and ends, without starting a
  // new sign-in by itself: the user has to send again.
  curl_.Reply("gists", 401, R"({"message":"Bad credentials"})");
  ReportThread(Fields(), false);
  EXPECT_EQ(Steps(), std::vector<std::string>{"gists"});
  EXPECT_EQ(Outcome(),
            std::make_pair(int32_t(kReportFailed),
                           std::string("GitHub no longer takes the sign-in. Send again to sign in "
                                       "once more.")));
  EXPECT_EQ(Token(), "");

  // The next send shows a new code.
  curl_.Reply("code", 200, R"({"device_code":"d","user_code":"NEW-CODE"})");
  // Declining ends the second run at the sign-in. The gists answer is still the 401, so going on
  // would only repeat the first failure.
  curl_.Reply("access_token", 200, R"({"error":"access_denied"})");
  ReportThread(Fields(), false);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"gists", "code", "access_token"}));
  // Only the first pause since Reset is sampled, so this also proves that the send with a held
  // token did not pause.
  EXPECT_EQ(g_time.code_seen, "NEW-CODE");
}

TEST_F(ReportTest, AnOlderLogGoesUpOnceThisSessionsEveryTime) {
  const std::string mine = "quillmere_2026-12-02_08-00-00.log";
  WriteLog(kLog, "old\n");
  WriteLog(mine, "running\n");
  SetToken("tok");
  GistAndIssueAnswer();
  // The first send uploads and notes the gist in uploaded_logs. The second finds it there and goes
  // straight to the issue.
  ReportThread(Fields(), false);
  ReportThread(Fields(), false);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"gists", "issues", "issues"}));
  // True marks the log of the session still running. It keeps growing, so the gist of an earlier
  // send would lack its latest lines, and each send uploads again.
  ReportThread(Fields(mine), true);
  ReportThread(Fields(mine), true);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"gists", "issues", "issues", "gists", "issues",
                                               "gists", "issues"}));
  std::lock_guard<std::mutex> lock(launcher_mutex);
  // Looked up with count, because the [] operator would add the very entry that must be missing.
  EXPECT_EQ(launcher_state.uploaded_logs.count(mine), 0u);
  EXPECT_EQ(launcher_state.report_state, kReportSent);
}

TEST_F(ReportTest, UploadAndIssueFailures) {
  WriteLog(kLog, "x\n");
  SetToken("tok");
  // A status of 201 is not enough: the address must also be one the launcher accepts, and this
  // http one is not. The gist isn't remembered either, so the next send uploads again.
  curl_.Reply("gists", 201, R"({"html_url":"http://gist.example/abc"})");
  ReportThread(Fields(), false);
  EXPECT_EQ(Outcome(), std::make_pair(int32_t(kReportFailed),
                                      std::string("The log could not be uploaded (201). Nothing "
                                                  "was sent.")));
  EXPECT_EQ(Steps(), std::vector<std::string>{"gists"});

  // The issue fails; the gist stays known, so a second try skips the upload.
  curl_.Reply("gists", 201, R"({"html_url":"https://gist.github.com/u/abc"})");
  // Numbered by issue call, one for each of the three sends below: refused, taken but with an
  // address that isn't accepted, and refused for the token.
  curl_.Reply("issues", 422, R"({"message":"Validation Failed"})", 1);
  curl_.Reply("issues", 201, R"({"html_url":"http://github.example/issues/3","number":3})", 2);
  curl_.Reply("issues", 401, R"({"message":"Bad credentials"})", 3);
  const std::string up =
      ". The log is up (https://gist.github.com/u/abc): try again, or use the "
      "bug report form on GitHub and link it there.";
  ReportThread(Fields(), false);
  EXPECT_EQ(Outcome(),
            std::make_pair(int32_t(kReportFailed),
                           "GitHub did not take the issue (422: Validation Failed)" + up));
  ReportThread(Fields(), false);
  // The 201 appears in a failure message because the status was fine and only the address in the
  // answer was turned down.
  EXPECT_EQ(Outcome(),
            std::make_pair(int32_t(kReportFailed), "GitHub did not take the issue (201)" + up));
  // The first two failures say nothing against the token, so it is kept. The 401 on the third send
  // is what clears it.
  EXPECT_EQ(Token(), "tok");
  ReportThread(Fields(), false);
  EXPECT_EQ(Token(), "");
  // Two uploads for four sends: one with the address turned down, and one whose gist the three
  // issue attempts share.
  EXPECT_EQ(Steps(), (std::vector<std::string>{"gists", "gists", "issues", "issues", "issues"}));
}

TEST_F(ReportTest, CancelDuringTheSignInEndsSilently) {
  WriteLog(kLog, "x\n");
  curl_.Reply("code", 200, R"({"device_code":"d","user_code":"C"})");
  curl_.Reply("access_token", 200, R"({"error":"authorization_pending"})");
  g_time.cancel_at = 73;  // in the second wait
  ReportThread(Fields(), false);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"code", "access_token"}));
  // FakeSleep wrote these values while acting as the cancel action. The thread must leave them
  // alone and not put a failure over them.
  EXPECT_EQ(Outcome(), std::make_pair(int32_t(kReportIdle), std::string("Not sent.")));
  // No pause follows the one that cancelled: the flag is seen inside a wait, not just at its end.
  EXPECT_EQ(g_time.sleeps, 73);
}

TEST_F(ReportTest, CancelWhileTheLogGoesUpSendsNoIssue) {
  WriteLog(kLog, "x\n");
  SetToken("tok");
  GistAndIssueAnswer();
  write_file(curl_.File("hold-gists"), "");
  std::thread report(ReportThread, Fields(), false);
  ASSERT_TRUE(qmtest::wait_for([&] { return std::filesystem::exists(curl_.File("holding-gists")); },
                               20000));
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    // Sets only the flag, unlike FakeSleep, so the idle state and "Not sent." checked below have
    // to come from the report thread itself.
    launcher_state.report_cancel = true;
  }
  curl_.Release("release-gists");
  report.join();
  EXPECT_EQ(Outcome(), std::make_pair(int32_t(kReportIdle), std::string("Not sent.")));
  EXPECT_EQ(Steps(), std::vector<std::string>{"gists"});
}

TEST(ReportLogUpload, LargeLogsAreCutAroundALineSayingHowMuch) {
  const size_t mib = 1048576;
  auto marker = [](const std::string& mb) {
    return "\n[... " + mb +
           " of the log left out here by the launcher: too large for one upload "
           "...]\n\n";
  };
  // Exactly 8 MiB still goes up whole, so the limit counts as allowed.
  std::string exact(8 * mib, 'a');
  EXPECT_EQ(ReportLogUpload(exact), exact);

  // One byte more: the head runs through the first line feed from 1 MiB on,
  // the tail starts at the line holding the last 6 MiB.
  std::string big(8 * mib + 1, 'b');
  // The line feed sits 99 bytes past 1 MiB and is kept with the head, which makes the head 1 MiB +
  // 100 bytes.
  big[mib + 99] = '\n';
  // The last 6 MiB begin here, at 2 MiB + 1. The line holding that byte starts 9 bytes earlier,
  // after the line feed put at cut - 10. What is left out is 1 MiB less 108 bytes, which rounds to
  // 1.0 MB.
  const size_t cut = big.size() - 6 * mib;
  big[cut - 10] = '\n';
  EXPECT_EQ(ReportLogUpload(big),
            big.substr(0, mib + 100) + marker("1.0 MB") + big.substr(cut - 9));

  // No line feeds: cut at the bytes themselves.
  std::string flat(9 * mib, 'c');
  // Of 9 MiB the first one and the last six stay, so 2 MiB are left out. The marker's "2.0 MB"
  // shows that it counts in units of 1048576 bytes.
  EXPECT_EQ(ReportLogUpload(flat), flat.substr(0, mib) + marker("2.0 MB") + flat.substr(3 * mib));

  // One line from before the head's end to past the tail's start: nothing
  // goes up twice.
  std::string one(9 * mib, 'd');
  // The head runs on to this line feed, past the 3 MiB mark where the tail would begin. The tail
  // is therefore moved to the head's end, and nothing at all is left out.
  one[5 * mib] = '\n';
  EXPECT_EQ(ReportLogUpload(one),
            one.substr(0, 5 * mib + 1) + marker("0.0 MB") + one.substr(5 * mib + 1));
}

TEST(ReportIssueBody, SessionSentenceDetailsAndEmptyAnswers) {
  std::vector<std::string> fields = {
      "quillmere_2026-12-01_10-20-30.log", "T", "what", "where", "", ""};
  const std::string gist = "https://gist.github.com/u/abc";
  auto log_line = [&](const std::string& body) {
    size_t at = body.find("### Session log (required)\n\n");
    // 28 is the length of the heading with its two line feeds, so this gives the one line below
    // it.
    return body.substr(at + 28, body.find('\n', at + 28) - at - 28);
  };
  // The log names another version than the launcher's own 0.1.1, so the tests can tell which of
  // the two is used: the log's at the top of the issue, the launcher's in the closing line.
  const std::vector<std::string> closed = {"native: Quillmere 0.2.0, Linux x64",
                                           "exit: the session ended (closed) after 1:02:03"};
  std::string body = ReportIssueBody(fields, gist, closed, false, false);
  EXPECT_EQ(body.substr(0, 29), "### Quillmere version\n\n0.2.0\n");
  EXPECT_EQ(log_line(body),
            "[quillmere_2026-12-01_10-20-30.log](https://gist.github.com/u/abc): the session that "
            "started 2026-12-01 10:20:30, played 1:02:03.");
  EXPECT_NE(body.find("### Your setup\n\n_No response_\n\n### Screenshots or video\n\n_No "
                      "response_\n\n### Before you send it"),
            std::string::npos);
  EXPECT_NE(body.find("<sub>Sent from Quillmere's REPORT tab, in the launcher (Quillmere "
                      "0.1.1).</sub>\n"),
            std::string::npos);

  // A name without a date in it can't give a start time, so the sentence falls back to the name
  // itself.
  fields[0] = "quillmere_short.log";
  fields[4] = "Steam Deck";
  fields[5] = "https://video";
  // The exit line gives no duration, so the sentence says "closed normally". The last argument
  // being true changes the closing line from the launcher to the game's menu.
  body = ReportIssueBody(fields, gist, {"exit: the session ended"}, false, true);
  EXPECT_EQ(log_line(body),
            "[quillmere_short.log](https://gist.github.com/u/abc): the session "
            "that started quillmere_short.log, closed normally.");
  // No line names a version here, so the launcher's own is used.
  EXPECT_NE(body.find("### Quillmere version\n\n0.1.1\n"), std::string::npos);
  EXPECT_NE(body.find("### Your setup\n\nSteam Deck\n\n### Screenshots or video\n\nhttps://video"),
            std::string::npos);
  EXPECT_NE(body.find("in the game's menu (Quillmere"), std::string::npos);
  EXPECT_EQ(log_line(ReportIssueBody(fields, gist, {"no end"}, false, true)),
            "[quillmere_short.log](https://gist.github.com/u/abc): the session that started "
            "quillmere_short.log, ended without its last line (a crash, a freeze, or the game was "
            "ended).");
  // The fourth argument says the session is still running. It outranks the missing exit line,
  // which would otherwise read as a crash.
  EXPECT_EQ(log_line(ReportIssueBody(fields, gist, {}, true, true)),
            "[quillmere_short.log](https://gist.github.com/u/abc): the session that started "
            "quillmere_short.log, still running when this was sent from its menu (the log up to "
            "then).");

  // Details: nothing matching gives no block; one prefix gives 4 lines at
  // most, each cut to 600 bytes.
  EXPECT_EQ(ReportIssueBody(fields, gist, {"no end"}, false, true).find("<details>"),
            std::string::npos);
  // 706 bytes with the prefix, and the cut at 600 counts the prefix too.
  const std::string game = "game: " + std::string(700, 'g');
  std::vector<std::string> lines(6, game);
  // Comes after six "game:" lines of which four are taken. It still gets in, because the limit
  // holds per prefix and not for the whole block.
  lines.push_back("exit: done");
  body = ReportIssueBody(fields, gist, lines, false, false);
  std::string taken;
  for (int i = 0; i < 4; ++i) taken += game.substr(0, 600) + "\n";
  const std::string block =
      "\n<details><summary>From the log: the build, the game, the PC, the display, the "
      "controllers</summary>\n\n```text\n" +
      taken + "exit: done\n```\n\n</details>\n";
  // The block opens with a line feed of its own, so an empty line parts it from the log sentence,
  // and another stands before the next heading.
  EXPECT_NE(body.find(".\n" + block + "\n### Your setup"), std::string::npos);
}

}  // namespace
