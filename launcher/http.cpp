// Web requests of the bug report: POSTs handed to curl with the body and
// headers in files, and the texts built around them.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "launcher/launcher_internal.h"

namespace QM {
namespace {

// The length of the well-formed UTF-8 sequence at i, or 0.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4                               ? 4
                                                                              : 0;
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string JsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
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
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string GitHubErrorText(const HttpAnswer& answer) {
  if (answer.status == 0) return ": GitHub did not answer (check the internet connection)";
  JsonReader reader{answer.body, 0, true};
  JsonValue top = ParseJson(reader);
  std::string message = reader.ok ? JsonStringMember(top, "message") : std::string();
  std::string out = " (" + std::to_string(answer.status);
  if (!message.empty()) out += ": " + message;
  return out + ")";
}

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

std::string HttpRequestHeaders(const std::string& url, bool has_body, bool form_encoded,
                               const std::string& token) {
  std::string h = url.starts_with(kGitHubApiBase)
                      ? "Accept: application/vnd.github+json\nX-GitHub-Api-Version: 2022-11-28\n"
                      : "Accept: application/json\n";
  h += "User-Agent: Quillmere-launcher/0.1.1\n";
  if (has_body) {
    h += form_encoded ? "Content-Type: application/x-www-form-urlencoded\n"
                      : "Content-Type: application/json\n";
  }
  if (!token.empty()) h += "Authorization: Bearer " + token + "\n";
  return h;
}

}  // namespace QM
