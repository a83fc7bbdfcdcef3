// A small recursive-descent JSON reader for the web services' answers:
// lenient about numbers, strict about structure and nesting.
#include <cstdlib>

#include "launcher/launcher_internal.h"
#include "settings/settings.h"

namespace QM {
namespace {

// The top value is depth 0; depth 64 is the deepest that can be read.
constexpr int kDepthLimit = 65;

bool StartsWith(const std::string& text, size_t pos, const char* word, size_t len) {
  return text.compare(pos, len, word, len) == 0;
}

JsonValue ParseValue(JsonReader& r, int depth) {
  JsonValue v;
  const std::string& t = r.text;
  JsonSkipSpace(r);
  if (r.pos >= t.size() || depth >= kDepthLimit) {
    r.ok = false;
    return v;
  }
  char c = t[r.pos];
  if (c == '{' || c == '[') {
    bool object = c == '{';
    char closer = object ? '}' : ']';
    v.type = object ? JsonObject : JsonArray;
    ++r.pos;
    JsonSkipSpace(r);
    if (r.pos < t.size() && t[r.pos] == closer) {
      ++r.pos;
      return v;
    }
    if (!r.ok) return v;
    for (;;) {
      JsonSkipSpace(r);
      std::string key;
      if (object) {
        if (r.pos >= t.size() || t[r.pos] != '"') {
          r.ok = false;
          break;
        }
        key = JsonReadString(r);
        JsonSkipSpace(r);
        if (r.pos >= t.size() || t[r.pos] != ':') {
          r.ok = false;
          break;
        }
        ++r.pos;
      }
      // Kept even when it failed: the caller discards the whole tree then.
      JsonValue element = ParseValue(r, depth + 1);
      if (object) {
        v.members.push_back(JsonMember{std::move(key), std::move(element)});
      } else {
        v.items.push_back(std::move(element));
      }
      JsonSkipSpace(r);
      if (r.pos >= t.size()) {
        r.ok = false;
        break;
      }
      if (t[r.pos] == ',') {
        ++r.pos;
        if (!r.ok) break;
        continue;
      }
      if (t[r.pos] == closer)
        ++r.pos;
      else
        r.ok = false;
      break;
    }
    return v;
  }
  if (c == '"') {
    v.type = JsonString;
    v.string = JsonReadString(r);
    return v;
  }
  if (StartsWith(t, r.pos, "true", 4)) {
    v.type = JsonBool;
    v.boolean = true;
    r.pos += 4;
    return v;
  }
  if (StartsWith(t, r.pos, "false", 5)) {
    v.type = JsonBool;
    r.pos += 5;
    return v;
  }
  if (StartsWith(t, r.pos, "null", 4)) {
    r.pos += 4;
    return v;
  }
  // The process never changes its locale, so the decimal point is a full
  // stop; strtod's extra forms (hex, inf, a leading plus) are let through.
  const char* start = t.c_str() + r.pos;
  char* end = nullptr;
  double d = strtod(start, &end);
  if (end == start) {
    r.ok = false;
    return v;
  }
  v.type = JsonNumber;
  v.number = d;
  r.pos += size_t(end - start);
  return v;
}

const JsonValue* FirstMember(const JsonValue& value, const std::string& key) {
  for (const auto& m : value.members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

}  // namespace

JsonValue ParseJson(JsonReader& reader) { return ParseValue(reader, 0); }

void JsonSkipSpace(JsonReader& r) {
  while (r.pos < r.text.size()) {
    char c = r.text[r.pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++r.pos;
  }
}

std::string JsonReadString(JsonReader& r) {
  const std::string& t = r.text;
  std::string out;
  ++r.pos;
  for (;;) {
    if (r.pos >= t.size()) {
      r.ok = false;
      return out;
    }
    char c = t[r.pos];
    if (c == '"') {
      ++r.pos;
      return out;
    }
    if (c != '\\' || r.pos + 1 >= t.size()) {
      out += c;
      ++r.pos;
      continue;
    }
    char e = t[r.pos + 1];
    r.pos += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Digits are not checked (a value that is no code point becomes
        // U+FFFD), and surrogate pairs are not joined: each half becomes a
        // three-byte sequence of its own.
        int32_t code = 0;
        for (int i = 0; i < 4 && r.pos < t.size(); ++i, ++r.pos) {
          int b = static_cast<unsigned char>(t[r.pos]);
          code = code * 16 + (b >= '0' && b <= '9' ? b - '0' : (b | 0x20) - 0x57);
        }
        AppendUtf8(out, unsigned(code));
        break;
      }
      default:
        out += e;
        break;
    }
  }
}

std::string JsonStringMember(const JsonValue& value, const std::string& key) {
  const JsonValue* m = FirstMember(value, key);
  return m && m->type == JsonString ? m->string : std::string();
}

double JsonNumberMember(const JsonValue& value, const std::string& key) {
  const JsonValue* m = FirstMember(value, key);
  return m && m->type == JsonNumber ? m->number : 0.0;
}

}  // namespace QM
