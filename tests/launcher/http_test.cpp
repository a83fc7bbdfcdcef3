// The bug report's web requests: the texts around them and the POST itself
// against a stand-in curl.
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_internal.h"

namespace {

using namespace QM;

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
      {"\xC3" "A", "\"\xEF\xBF\xBD" "A\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF5\x80\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Only the shape is checked: an encoded surrogate passes.
      {"\xED\xA0\x80", "\"\xED\xA0\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << "in: " << c.in;
}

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

TEST(HttpRequestHeaders, AcceptContentTypeAndToken) {
  EXPECT_EQ(HttpRequestHeaders("https://api.github.com/gists", true, false, "tok"),
            "Accept: application/vnd.github+json\nX-GitHub-Api-Version: 2022-11-28\n"
            "User-Agent: Quillmere-launcher/0.1.1\nContent-Type: application/json\n"
            "Authorization: Bearer tok\n");
  EXPECT_EQ(HttpRequestHeaders("https://github.com/login/device/code", true, true, ""),
            "Accept: application/json\nUser-Agent: Quillmere-launcher/0.1.1\n"
            "Content-Type: application/x-www-form-urlencoded\n");
  // The host alone, without the slash after it, is not the API.
  EXPECT_EQ(HttpRequestHeaders("https://api.github.com", false, false, ""),
            "Accept: application/json\nUser-Agent: Quillmere-launcher/0.1.1\n");
}

}  // namespace
