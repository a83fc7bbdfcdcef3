// The launcher's JSON reader and the release list on any text. A text that
// reads written out again reads as the same tree (strings, numbers, nesting,
// member order); nothing deeper than the reader's limit reads. The release
// list offers an update only with a newer version and an AppImage to fetch,
// and the quiet look agrees with the recorded offer.
//
// Input: the text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace QM;

constexpr int kDeepest = 64;

// Appends v to out, recursing through arrays and objects in stored order, so equal trees give
// equal text and the texts can be compared in place of the trees. No quotes are added around
// strings or member names here: JsonEscape has to supply them.
void write_value(const JsonValue& v, std::string& out) {
  switch (v.type) {
    case JsonNull:
      out += "null";
      break;
    case JsonBool:
      out += v.boolean ? "true" : "false";
      break;
    case JsonNumber: {
      char b[40];
      // Seventeen significant digits bring a double back exactly: 0.1 is written as
      // 0.10000000000000001 and reads as the same value. The longest finite result, about 24
      // characters, fits the buffer.
      snprintf(b, sizeof b, "%.17g", v.number);
      out += b;
      break;
    }
    case JsonString:
      out += JsonEscape(v.string);
      break;
    case JsonArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_value(v.items[i], out);
      }
      out += ']';
      break;
    case JsonObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        out += JsonEscape(v.members[i].first);
        out += ':';
        write_value(v.members[i].second, out);
      }
      out += '}';
      break;
  }
}

// Counts nesting below v: a scalar or an empty container is 0, [1] is 1 and [[1]] is 2.
int depth_of(const JsonValue& v) {
  int d = 0;
  for (const JsonValue& i : v.items) d = std::max(d, 1 + depth_of(i));
  for (const JsonMember& m : v.members) d = std::max(d, 1 + depth_of(m.second));
  return d;
}

struct Offer {
  int32_t state;
  std::string version, asset;
  bool installable;
};

// Copies the recorded offer and blanks the launcher state under one lock, so that the next look
// starts with nothing recorded. The reset clears the user folder as well, so it is set again each
// time.
Offer take_offer() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  Offer o{launcher_state.update_state, launcher_state.update_version, launcher_state.update_asset,
          launcher_state.update_installable};
  launcher_state = {};
  launcher_state.user_folder_path = qmfuzz::scratch_dir();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An AppImage to replace, so that offers can be installable.
  const std::string app = qmfuzz::scratch_file("Quillmere.AppImage");
  qmfuzz::write_file(app, "old", 3);
  setenv("APPIMAGE", app.c_str(), 1);
  // Called for its reset alone, so the first input starts from the same state as later ones.
  take_offer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonReader reader{text};
  const JsonValue top = ParseJson(reader);
  // Text left over after the value is allowed here; the rewritten text below must be consumed to
  // its end.
  QM_FUZZ_CHECK(reader.pos <= text.size(), "fuzz: the reader stopped at %zu of %zu", reader.pos,
                text.size());
  if (reader.ok) {
    QM_FUZZ_CHECK(depth_of(top) <= kDeepest, "fuzz: a tree %d deep was read", depth_of(top));
    // Written once, the text settles: strings become well-formed UTF-8.
    std::string once;
    write_value(top, once);
    JsonReader again{once};
    const JsonValue second = ParseJson(again);
    QM_FUZZ_CHECK(again.ok && again.pos == once.size(),
                  "fuzz: the tree written as \"%.200s\" does not read back", once.c_str());
    std::string twice;
    write_value(second, twice);
    JsonReader third_reader{twice};
    const JsonValue third = ParseJson(third_reader);
    std::string thrice;
    write_value(third, thrice);
    // Compares the second and third writings, not the first: strings may change once, but must
    // then stay the same.
    QM_FUZZ_CHECK(third_reader.ok && thrice == twice, "fuzz: \"%.200s\" read back as \"%.200s\"",
                  twice.c_str(), thrice.c_str());
  }

  qmfuzz::StderrCapture quiet;
  // The quiet look runs first and its state is taken at once, so anything it recorded shows up
  // here and not in the logged look.
  const bool quiet_offer = ParseReleaseList(text, false);
  const Offer none = take_offer();
  QM_FUZZ_CHECK(none.state == kUpdateNone, "fuzz: a look without the log recorded an offer");
  const bool offered = ParseReleaseList(text, true);
  const Offer o = take_offer();
  QM_FUZZ_CHECK(offered == (o.state == kUpdateOffered), "fuzz: offer %d with state %d", offered,
                o.state);
  // An offer that cannot be installed is still recorded, yet the quiet look must return false for
  // it.
  QM_FUZZ_CHECK(quiet_offer == (offered && o.installable),
                "fuzz: the quiet look says %d, the offer %d/%d", quiet_offer, offered,
                o.installable);
  if (offered) {
    std::string version = o.version;
    const std::vector<int32_t> numbers = ParseVersion(version);
    const std::vector<int32_t> ours = {0, 1, 1};
    QM_FUZZ_CHECK(!numbers.empty() && numbers > ours, "fuzz: version \"%s\" offered over ours",
                  o.version.c_str());
    QM_FUZZ_CHECK(!o.asset.empty(), "fuzz: an offer without its download");
  }
  std::error_code ec;
  // Keeps a log from reaching the next input; a missing file is no error.
  std::filesystem::remove(UpdateLogPath(), ec);
  for (const char* key : {"tag_name", "python", "kit", "runtime_sha256", ""})
    JsonFieldText(text, key);
  return 0;
}
