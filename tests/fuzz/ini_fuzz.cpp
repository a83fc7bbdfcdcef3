// The INI document on any file. A document saved and loaded again has the
// same lines (values, order, comments); lines of the input, set as strings
// and lists in [General] and in the file's first section and saved, read
// back as they were set.
//
// Input: the file's bytes.
#include <string>
#include <vector>

#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxValues = 8;

// Elements of a list: the line cut at '|', so that elements may hold commas.
std::vector<std::string> cut(const std::string& s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '|') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string shown(const std::string& s) {
  std::string out;
  char b[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

void check_same_lines(const IniDocument& a, const IniDocument& b, const char* what) {
  const auto& x = a.Lines();
  const auto& y = b.Lines();
  QM_FUZZ_CHECK(x.size() == y.size(), "fuzz: %s: %zu lines became %zu", what, x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    QM_FUZZ_CHECK(x[i] == y[i], "fuzz: %s: line %zu \"%s\" became \"%s\"", what, i, shown(x[i]).c_str(),
                  shown(y[i]).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = qmfuzz::scratch_file("settings.ini");
  if (!qmfuzz::write_file(path, data, size)) qmfuzz::fail("fuzz: cannot write %s", path.c_str());
  qmfuzz::StderrCapture quiet;

  // Saved and loaded again: the same lines.
  const IniDocument first = IniDocument::Load(path);
  QM_FUZZ_CHECK(first.Save(), "fuzz: the document could not be saved");
  check_same_lines(first, IniDocument::Load(path), "saved and loaded");

  // Each line as a value, in [General] and in the file's first section.
  std::string section = "General";
  for (const std::string& line : first.Lines()) {
    std::string t = IniTrim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      break;
    }
  }
  IniDocument doc = first;
  const size_t n = first.Lines().size() < kMaxValues ? first.Lines().size() : kMaxValues;
  auto key = [](const char* kind, size_t i) { return std::string("fz_") + kind + std::to_string(i); };
  auto where = [&](size_t i) { return i % 2 ? section : std::string("General"); };
  auto list_of = [](const std::string& v) {
    std::vector<std::string> l = cut(v);
    return l.size() == 1 && l[0].empty() ? std::vector<std::string>{} : l;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::string& v = first.Lines()[i];
    doc.SetString(where(i), key("s", i), v);
    doc.SetStringList(where(i), key("l", i), cut(v));
  }
  QM_FUZZ_CHECK(doc.Save(), "fuzz: the document with values could not be saved");
  const IniDocument back = IniDocument::Load(path);
  for (const IniDocument* d : {static_cast<const IniDocument*>(&doc), &back}) {
    const char* when = d == &doc ? "set" : "saved";
    for (size_t i = 0; i < n; ++i) {
      const std::string& v = first.Lines()[i];
      const std::string got = d->GetString(where(i), key("s", i), "\x01missing");
      QM_FUZZ_CHECK(got == v, "fuzz: string \"%s\" %s in [%s] reads as \"%s\"", shown(v).c_str(), when,
                    shown(where(i)).c_str(), shown(got).c_str());
      QM_FUZZ_CHECK(d->GetStringList(where(i), key("l", i)) == list_of(v),
                    "fuzz: list of \"%s\" %s in [%s] reads back otherwise", shown(v).c_str(), when,
                    shown(where(i)).c_str());
    }
  }

  return 0;
}
