// Web requests of the bug report: POSTs handed to curl with the body and
// headers in files, and the texts built around them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "launcher/launcher_internal.h"

namespace fs = std::filesystem;

namespace QM {
namespace {

// Sends POST requests by running curl as a child process and turns its result into a status number
// and a body. HttpPost builds the header text, writes it and the body to private files, waits for
// curl, then reads back the files curl filled. The file names are fixed, so two requests must not
// overlap. The token, the running child and the cancel flag are shared through launcher_state
// under launcher_mutex. The other functions build JSON strings and error texts around these
// requests.
constexpr const char* kRequestFiles[] = {"request.txt", "headers.txt", "answer-headers.txt",
                                         "answer.txt"};

// The request's files carry the sign-in's secrets (the device code, the
// token): each is made anew, readable by the user alone before its first byte.
bool WritePrivateFile(const fs::path& path, const std::string& text) {
  // O_EXCL makes the open fail when the name already exists, so callers must remove an old file
  // first.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The umask can take bits away from the mode given to open; this sets exactly 0600.
  bool ok = fchmod(fd, 0600) == 0;
  // write may take only part of the text, so the loop goes on from done. An empty text skips it
  // and still leaves an empty file.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  // close comes first in the test so that the descriptor is released even after a failed write,
  // and its own error counts as a failure too.
  return close(fd) == 0 && ok;
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The length of the well-formed UTF-8 sequence at i, or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence. The lead 0xE2
  // of E2 82 AC gives 3.
  size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// Returns the text with its surrounding quotes, ready to be placed in a JSON document as a value.
std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(text, i);
    if (len) {
      out.append(text, i, len);
      i += len;
    } else {
      // A bad byte becomes U+FFFD and only that byte is skipped, so C3 41 gives U+FFFD followed by
      // A.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

// The result is meant to follow other words: status 422 with the message "Bad" gives " (422:
// Bad)", and a body that does not parse gives " (422)".
std::string GitHubErrorText(const HttpAnswer& answer) {
  if (answer.status == 0) return ": GitHub did not answer (check the internet connection)";
  JsonReader reader{answer.body, 0, true};
  JsonValue top = ParseJson(reader);
  std::string message = reader.ok ? JsonStringMember(top, "message") : std::string();
  std::string out = " (" + std::to_string(answer.status);
  if (!message.empty()) out += ": " + message;
  return out + ")";
}

// The last status line wins: a "100 Continue" block followed by "HTTP/1.1 201 Created" gives 201.
// Without a status line the result is 0, which callers read as no answer.
int32_t HttpStatusFromHeaders(const std::string& headers) {
  int32_t status = 0;
  for (size_t at = headers.find("HTTP/"); at != std::string::npos;
       at = headers.find("HTTP/", at + 1)) {
    // Only status lines count, not the same letters inside a header value.
    if (at != 0 && headers[at - 1] != '\n') continue;
    size_t space = headers.find(' ', at);
    if (space == std::string::npos) break;
    long v = strtol(headers.c_str() + space + 1, nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) v = std::numeric_limits<int32_t>::min();
    status = int32_t(v);
  }
  return status;
}

// One header per line, the form curl expects in a file given to -H with @.
std::string HttpRequestHeaders(const std::string& url, bool has_body, bool form_encoded,
                               const std::string& token) {
  std::string h = url.starts_with(kGitHubApiBase)
                      ? "Accept: application/vnd.github+json\nX-GitHub-Api-Version: 2022-11-28\n"
                      : "Accept: application/json\n";
  h += std::string("User-Agent: Quillmere-launcher/") + QM_PRODUCT_VERSION + "\n";
  if (has_body) {
    h += form_encoded ? "Content-Type: application/x-www-form-urlencoded\n"
                      : "Content-Type: application/json\n";
  }
  if (!token.empty()) h += "Authorization: Bearer " + token + "\n";
  return h;
}

fs::path UserPath(const fs::path& relative) { return UserFolder() / relative; }

void AppendReportLog(const std::string& text) {
  AppendLogLine(UserPath("qm/report.log"), "report: ", text);
}

void RemoveRequestFiles() {
  for (const char* name : kRequestFiles) RemoveQuietly(ReportFolder() / name);
}

// Blocks until curl ends. The caller must not hold launcher_mutex, which is locked in here. Status
// 0 means that no answer came.
HttpAnswer HttpPost(const std::string& url, const std::string& body, bool form_encoded,
                    bool with_token) {
  HttpAnswer answer;
  const fs::path folder = ReportFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Replaces the mode of a folder that already existed as well, leaving access to its owner alone.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path request = folder / "request.txt", headers = folder / "headers.txt",
                 answer_headers = folder / "answer-headers.txt",
                 answer_body = folder / "answer.txt";

  std::string token;
  if (with_token) {
    // The token is copied so that the lock is not held during the request.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    token = launcher_state.report_token;
  }
  std::string header_text = HttpRequestHeaders(url, !body.empty(), form_encoded, token);

  // Nothing of an earlier request may be read back as this one's answer.
  RemoveRequestFiles();
  if (!body.empty() && !WritePrivateFile(request, body)) {
    AppendReportLog("could not write " + fs::absolute(request, ec).string());
    RemoveRequestFiles();
    return answer;
  }
  if (!WritePrivateFile(headers, header_text)) {
    AppendReportLog("no curl, or the request's headers could not be written");
    RemoveRequestFiles();
    return answer;
  }
  // curl writes into the files it finds, keeping their mode.
  for (const fs::path& file : {answer_headers, answer_body}) {
    if (!WritePrivateFile(file, "")) {
      AppendReportLog("could not write " + fs::absolute(file, ec).string());
      RemoveRequestFiles();
      return answer;
    }
  }

  // Headers and body go in as @ files, which keeps the token out of the process's argument list.
  std::vector<std::string> args = {"curl",
                                   "-sS",
                                   "--max-time",
                                   "300",
                                   "--connect-timeout",
                                   "20",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "@" + headers.string(),
                                   "-D",
                                   answer_headers.string(),
                                   "-o",
                                   answer_body.string()};
  if (!body.empty()) {
    // Plain --data would strip line breaks from the file; --data-binary sends its bytes unchanged.
    args.push_back("--data-binary");
    args.push_back("@" + request.string());
  }
  args.push_back(url);

  ChildProcess child;
  if (!SpawnProcess(args, "", false, UserPath("qm/report.log").string(), true, child)) {
    AppendReportLog("curl could not start");
  } else {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.report_child = child;
      // A cancel that came before the child existed still ends it.
      if (launcher_state.report_cancel) TerminateChild(child);
    }
    // curl's own --max-time bounds this wait.
    WaitForChild(child.pid, std::chrono::milliseconds(100), nullptr);
    {
      // Cleared before the reap: until then the pid cannot be reused, so a cancel cannot hit an
      // unrelated process.
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.report_child = ChildProcess{};
    }
    ReapChild(child);
    // curl's exit status is not used; the headers it saved decide whether there was an answer.
    answer.status = HttpStatusFromHeaders(ReadWholeFile(answer_headers));
  }

  // The body must be read before the request's files are removed.
  answer.body = ReadWholeFile(answer_body);
  RemoveRequestFiles();
  AppendReportLog("POST " + url + ": " +
                  (answer.status ? std::to_string(answer.status) : std::string("no answer")));
  return answer;
}

}  // namespace QM
