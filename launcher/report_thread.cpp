// The bug report's own thread: GitHub's device sign-in when no token is held,
// the session log as a secret gist, then the issue that links it.
#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/launcher_internal.h"

namespace QM {
namespace {

using namespace std::chrono_literals;

// The OAuth application's public id. None is registered for this build, so
// the REPORT page offers GitHub's own form instead of Send. The device flow
// needs no client secret.
constexpr const char* kClientId = "";
constexpr const char* kOAuthBase = "https://github.com/";
constexpr const char* kRepository = "quillmere/quillmere";

// A log above this limit is cut to roughly its first 1 MiB and last 6 MiB. The two must add up to
// less than the limit, or head and tail would overlap.
constexpr uint64_t kWholeUploadLimit = 8388608;  // 8 MiB
constexpr uint64_t kHeadBytes = 1048576;         // 1 MiB
constexpr uint64_t kTailBytes = 6291456;         // 6 MiB
// The shortest name SessionStart can cut: 10 characters of prefix, 10 of date, one separator and 8
// of time.
constexpr size_t kDatedNameLength = 29;

void DefaultSleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }
std::chrono::steady_clock::time_point DefaultClock() { return std::chrono::steady_clock::now(); }

// Takes launcher_mutex, which is not recursive, so never call this with the lock held. The same
// goes for DropToken.
bool Cancelled() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  return launcher_state.report_cancel;
}

void Fail(const std::string& message) { SetReportStatus(kReportFailed, message); }

bool ParseAnswer(const HttpAnswer& answer, JsonValue& value) {
  JsonReader reader{answer.body, 0, true};
  value = ParseJson(reader);
  return reader.ok;
}

// A number member as whole seconds; 0 when absent, not a number or not above 0.
int64_t WholeSeconds(const JsonValue& value, const char* key) {
  double n = JsonNumberMember(value, key);
  // Written as a negation so that NaN fails too. Fractions are cut: 5.9 gives 5, and 0.5 gives 0,
  // which callers treat as absent.
  if (!(n > 0)) return 0;
  return int64_t(std::min(n, 1e9));  // an absurd value must not overflow the cast
}

// Called after a 401 answer, so that the next send goes through the sign-in instead of repeating a
// refused token.
void DropToken() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  launcher_state.report_token.clear();
  launcher_state.view_dirty = true;
}

// kEnded means there is nothing left to report: either Fail has set the message or the user
// canceled. The caller just returns.
enum class SignIn { kDone, kEnded };

// Asks for a device code, shows the user's part of it, then polls until GitHub gives a token,
// refuses, or time runs out. The token is not returned: on kDone it is in
// launcher_state.report_token.
SignIn SignInWithDevice() {
  const std::string client = std::string("client_id=") + kClientId;
  // The issue needs public_repo and the log upload needs gist; %20 is the space between the two
  // scopes in a form body.
  HttpAnswer start = HttpPost(std::string(kOAuthBase) + "login/device/code",
                              client + "&scope=public_repo%20gist", true, false);
  JsonValue code_answer;
  bool parsed = ParseAnswer(start, code_answer);
  const std::string device_code = parsed ? JsonStringMember(code_answer, "device_code") : "";
  if (start.status != 200 || !parsed || device_code.empty()) {
    Fail("GitHub's sign-in could not start" + GitHubErrorText(start) + ". Nothing was sent.");
    return SignIn::kEnded;
  }
  // Five seconds is the floor, and also what a missing interval gives. A missing lifetime becomes
  // 900 seconds.
  int64_t interval = std::max<int64_t>(5, WholeSeconds(code_answer, "interval"));
  int64_t limit = WholeSeconds(code_answer, "expires_in");
  if (limit <= 0) limit = 900;
  std::string page = JsonStringMember(code_answer, "verification_uri");
  // Only GitHub's own https page is opened, whatever the answer names.
  if (!page.starts_with("https://")) page = std::string(kOAuthBase) + "login/device";
  {
    // Code, link and state change under one lock, so a reader never sees the new state with an old
    // code. The lock ends before the page is opened.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_state = kReportSigningIn;
    launcher_state.report_code = JsonStringMember(code_answer, "user_code");
    launcher_state.report_link = page;
    launcher_state.report_message.clear();
    launcher_state.view_dirty = true;
  }
  AppendReportLog("sign-in: waiting for the code to be entered on " + page);
  OpenPage(page);

  const std::string poll_body =
      client + "&device_code=" + device_code +
      "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";
  const auto deadline = report_clock() + std::chrono::seconds(limit);
  for (;;) {
    // Checked once a round, ahead of the wait, so a round begun just before the deadline still
    // makes its poll.
    if (report_clock() > deadline) {
      Fail("The code expired before the sign-in. Send again for a new code.");
      return SignIn::kEnded;
    }
    // A cancel sets the fields itself; the thread just goes.
    for (int64_t i = 0; i < interval * 10; ++i) {
      // The wait is sliced into 100 ms steps, 50 of them for an interval of 5, so a cancel is
      // noticed quickly instead of after the whole interval.
      if (Cancelled()) return SignIn::kEnded;
      report_sleep(100ms);
    }
    HttpAnswer poll =
        HttpPost(std::string(kOAuthBase) + "login/oauth/access_token", poll_body, true, false);
    // A cancel may have come during the request; without this second look its token would still be
    // stored.
    if (Cancelled()) return SignIn::kEnded;
    JsonValue answer;
    // A dropped connection does not end the sign-in before its deadline.
    if (poll.status == 0 || !ParseAnswer(poll, answer)) continue;
    std::string token = JsonStringMember(answer, "access_token");
    if (!token.empty()) {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.report_token = std::move(token);
      launcher_state.report_code.clear();
      launcher_state.view_dirty = true;
      // launcher_mutex is still held here, so AppendReportLog must not take it.
      AppendReportLog("sign-in: done");
      return SignIn::kDone;
    }
    const std::string error = JsonStringMember(answer, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // GitHub's new interval is used when it names one; otherwise each slow_down adds 5 seconds,
      // so 5 becomes 10, then 15. Polling on at the old pace would only be refused again.
      int64_t asked = WholeSeconds(answer, "interval");
      interval = asked > 0 ? asked : interval + 5;
      continue;
    }
    AppendReportLog("sign-in: " + error);
    Fail(error == "access_denied"   ? "The sign-in was declined on GitHub. Nothing was sent."
         : error == "expired_token" ? "The code expired before the sign-in. Send again for a new "
                                      "code."
                                    : "GitHub's sign-in failed (" + error + "). Nothing was sent.");
    return SignIn::kEnded;
  }
}

// "YYYY-MM-DD hh:mm:ss" from a dated log name; a short name stands as it is.
std::string SessionStart(const std::string& name) {
  if (name.size() < kDatedNameLength) return name;
  // A name shaped like "0123456789YYYY-MM-DD_hh-mm-ss" gives "YYYY-MM-DD hh-mm-ss"; positions 13
  // and 16 of that are the time's separators, which become colons.
  std::string start = name.substr(10, 10) + " " + name.substr(21, 8);
  if (start.size() == 19) start[13] = start[16] = ':';
  return start;
}

std::string DetailsBlock(const std::vector<std::string>& lines) {
  // The 13 here, in counts and in the loop must change together: a slot without text would be a
  // null pointer, which starts_with cannot take.
  static const char* const kPrefixes[13] = {"native: Quillmere ",
                                            "start: started by",
                                            "game: ",
                                            "pc: ",
                                            "native: running at",
                                            "video: Vulkan device ",
                                            "video: presenting with",
                                            "video: OpenGL",
                                            "video: display:",
                                            "video: HDR output",
                                            "zum: controller opened:",
                                            "zum: audio output opened",
                                            "exit: "};
  int counts[13] = {};
  std::string taken;
  for (const std::string& line : lines) {
    // Tested before a line is added, so the text can pass 12000 by one line: 11999 bytes plus a
    // cut line of 601 gives 12600. Each prefix gives at most 4 lines, so one chatty kind cannot
    // crowd out the rest.
    if (taken.size() >= 12000) break;
    for (int p = 0; p < 13; ++p) {
      if (counts[p] >= 4 || !line.starts_with(kPrefixes[p])) continue;
      taken += line.substr(0, 600) + "\n";
      ++counts[p];
      break;
    }
  }
  if (taken.empty()) return "";
  return "\n<details><summary>From the log: the build, the game, the PC, the display, the "
         "controllers</summary>\n\n```text\n" +
         taken + "```\n\n</details>\n";
}

}  // namespace

// The sign-in waits through report_sleep but measures its deadline with report_clock, so a
// replacement for one usually needs a matching one for the other. Set them before a report thread
// starts, as they are read without a lock.
void (*report_sleep)(std::chrono::milliseconds) = DefaultSleep;
std::chrono::steady_clock::time_point (*report_clock)() = DefaultClock;

// Returns the log whole up to the limit, else a head and a tail cut at line ends with a note
// between them. For a 10 MiB log of short lines the head ends just past 1 MiB and the tail starts
// just before 4 MiB, leaving out about 3 MiB.
std::string ReportLogUpload(const std::string& log) {
  const uint64_t size = log.size();
  if (size <= kWholeUploadLimit) return log;
  size_t head = log.find('\n', kHeadBytes);
  head = head == std::string::npos ? kHeadBytes : head + 1;
  const size_t cut = size - kTailBytes;
  // Searching backwards keeps the line that holds the cut whole, so the tail may run a little over
  // 6 MiB.
  size_t tail = log.rfind('\n', cut);
  tail = tail == std::string::npos ? cut : tail + 1;
  // A head line that runs past the tail's start leaves nothing out.
  tail = std::max(tail, head);
  return log.substr(0, head) + "\n[... " + FormatMegabytes(tail - head) +
         " of the log left out here by the launcher: too large for one upload ...]\n\n" +
         log.substr(tail);
}

// fields must hold at least six entries: log name, issue title, what happened, where and how,
// setup, screenshots. The title is not used here; ReportThread sends it separately.
std::string ReportIssueBody(const std::vector<std::string>& fields, const std::string& gist,
                            const std::vector<std::string>& lines, bool running, bool game_side) {
  const std::string& name = fields[0];
  const LogSummary summary = FindLastScene(lines);
  std::string how;
  // Tested first because a session still being played has no closing line yet and would otherwise
  // be described as a crash.
  if (running) {
    how = ", still running when this was sent from its menu (the log up to then)";
  } else if (summary.closed) {
    how = summary.played.empty() ? ", closed normally" : ", played " + summary.played;
  } else {
    how = ", ended without its last line (a crash, a freeze, or the game was ended)";
  }
  std::string scene;
  if (!summary.last_scene.empty()) scene = (running ? ", in " : ", last in ") + summary.last_scene;
  // The log's own version comes first, since the session may have been played with another build
  // than the one sending the report.
  const std::string version = summary.version.empty() ? QM_PRODUCT_VERSION : summary.version;
  auto or_none = [](const std::string& text) { return text.empty() ? "_No response_" : text; };

  std::string body = "### Quillmere version\n\n" + version;
  body += "\n\n### What happened?\n\n" + fields[2];
  body += "\n\n### Where, and how to make it happen\n\n" + fields[3];
  body += "\n\n### Session log (required)\n\n[" + name + "](" + gist +
          "): the session that started " + SessionStart(name) + how + scene + ".\n";
  body += DetailsBlock(lines);
  body += "\n### Your setup\n\n" + or_none(fields[4]);
  body += "\n\n### Screenshots or video\n\n" + or_none(fields[5]);
  body +=
      "\n\n### Before you send it\n\n- [x] I'm playing my own decrypted dump of the USA, European "
      "or Japanese release (CTR-P-QZKE, QZKP, QZKJ)\n- [x] The log I attached is from the play "
      "session where the problem happened, not from a later start of the game (I checked its "
      "date and time)\n\n<sub>Sent from Quillmere's REPORT tab, in ";
  body += game_side ? "the game's menu" : "the launcher";
  body += std::string(" (Quillmere ") + QM_PRODUCT_VERSION + ").</sub>\n";
  return body;
}

// Runs a whole report in order: sign-in if no token is held, log upload, then the issue, which
// needs the upload's link. Each step that fails sets the status and ends the thread's work.
void ReportThread(std::vector<std::string> fields, bool this_session) {
  // Missing fields become empty strings, which makes the fixed indexes valid. name refers into the
  // vector, so it must not be resized after this.
  fields.resize(6);
  const std::string& name = fields[0];
  RemoveRequestFiles();

  bool signed_in;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    signed_in = !launcher_state.report_token.empty();
  }
  if (!signed_in && SignInWithDevice() == SignIn::kEnded) return;

  const std::string log = ReadWholeFile(LogsFolder() / name);
  const std::vector<std::string> lines = SplitLogLines(log);

  std::string gist;
  // An earlier session's log no longer grows, so a link from a previous try is reused and a resend
  // makes no second gist. This session's log may have grown since, so it is uploaded each time.
  if (!this_session) {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    auto known = launcher_state.uploaded_logs.find(name);
    if (known != launcher_state.uploaded_logs.end()) gist = known->second;
  }
  if (gist.empty()) {
    SetReportStatus(kReportSending, "Uploading the log (" + FormatMegabytes(log.size()) + ")");
    // JsonEscape supplies the surrounding quotes itself, which is why none stand around its
    // results, not even for the file name used as a key.
    const std::string body =
        "{\"description\":" +
        JsonEscape("Quillmere: the session log of a bug report (" + name + ")") +
        ",\"public\":false,\"files\":{" + JsonEscape(name) +
        ":{\"content\":" + JsonEscape(ReportLogUpload(log)) + "}}}";
    HttpAnswer answer = HttpPost(std::string(kGitHubApiBase) + "gists", body, false, true);
    JsonValue value;
    if (ParseAnswer(answer, value)) gist = JsonStringMember(value, "html_url");
    // Comes before the cancel check, so a refused token is dropped even when the report is
    // canceled.
    if (answer.status == 401) DropToken();
    // The thread's last look at the cancel flag; beyond this point the report ends as sent or
    // failed.
    if (Cancelled()) {
      SetReportStatus(kReportIdle, "Not sent.");
      return;
    }
    if (answer.status == 201 && gist.starts_with("https://")) {
      if (!this_session) {
        std::lock_guard<std::mutex> lock(launcher_mutex);
        launcher_state.uploaded_logs[name] = gist;
      }
    } else if (answer.status == 401) {
      Fail("GitHub no longer takes the sign-in. Send again to sign in once more.");
      return;
    } else {
      Fail("The log could not be uploaded" + GitHubErrorText(answer) + ". Nothing was sent.");
      return;
    }
  }

  SetReportStatus(kReportSending, "Opening the issue");
  bool game_side;
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    game_side = launcher_state.game_side;
  }
  // Without the test for an empty name, a report with no log would count as running whenever
  // CurrentLogName() is empty too.
  const bool running = !name.empty() && name == CurrentLogName();
  const std::string issue = "{\"title\":" + JsonEscape(fields[1]) + ",\"body\":" +
                            JsonEscape(ReportIssueBody(fields, gist, lines, running, game_side)) +
                            ",\"labels\":[\"bug\"]}";
  HttpAnswer answer = HttpPost(std::string(kGitHubApiBase) + "repos/" + kRepository + "/issues",
                               issue, false, true);
  JsonValue value;
  std::string address;
  int64_t number = 0;
  if (ParseAnswer(answer, value)) {
    address = JsonStringMember(value, "html_url");
    double n = JsonNumberMember(value, "number");
    // Casting a double that does not fit int64_t is undefined, so the number is clamped first.
    number = int64_t(std::clamp(n, -1e15, 1e15));
  }
  if (answer.status == 201 && address.starts_with("https://")) {
    AppendReportLog("sent as issue #" + std::to_string(number));
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_state = kReportSent;
    launcher_state.report_issue = address;
    launcher_state.report_message = "Sent as issue #" + std::to_string(number) +
                                    ". Thank you! Replies come to your GitHub notifications.";
    launcher_state.view_dirty = true;
    return;
  }
  if (answer.status == 401) DropToken();
  // The message carries the gist's link because the log is already uploaded and can be linked by
  // hand.
  Fail("GitHub did not take the issue" + GitHubErrorText(answer) + ". The log is up (" + gist +
       "): try again, or use the bug report form on GitHub and link it there.");
}

}  // namespace QM
