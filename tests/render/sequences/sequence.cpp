/*
 * Turns test steps into lines of text and back, and works out the bytes a write step puts into
 * memory. sequence_text prints a header, the step_line of each step and a closing end;
 * parse_sequences splits such text at its headers and hands the step lines to parse_step. Writer
 * and reader share the name tables and FIELDS, so a change there reaches both. No state is kept
 * between calls.
 */
#include "tests/render/sequences/sequence.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace qmtest::sequences {

namespace {

// Kept in the order of Op: the enum's number is the index when writing, and the index found is
// cast back to Op when reading.
const char* const OP_NAMES[OP_COUNT] = {"draw",  "depth",    "two",  "sample", "large", "write",
                                        "flush", "gxflush",  "host", "cfg",    "free",  "vblank",
                                        "churn", "transfer", "copy", "dma",    "fill",  "read",
                                        "send",  "save",     "load"};
const char* const FILL_NAMES[] = {"random", "value", "bytes", "same", "under", "mark"};
const char* const CHURN_NAMES[CHURN_COUNT] = {"batches",    "targets", "copies",
                                              "resolution", "held",    "depths"};
const char* const SEND_NAMES[] = {"fs", "soc"};

template <size_t N>
int name_index(const char* const (&names)[N], const std::string& word) {
  for (size_t i = 0; i < N; ++i)
    if (word == names[i]) return int(i);
  return -1;
}

std::string hex(uint32_t v) {
  // The longest text, 0xffffffff, takes 10 characters and the terminator.
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// The fields a step line may carry, by name.
struct Field {
  const char* name;
  // A pointer to member, so that one loop over the table can print or set whichever field a key
  // names.
  uint32_t Step::*member;
  bool hex;
};
const Field FIELDS[] = {
    {"to", &Step::to, true},       {"from", &Step::from, true},   {"size", &Step::size, true},
    {"w", &Step::w, false},        {"h", &Step::h, false},        {"fmt", &Step::fmt, false},
    {"tw", &Step::tw, false},      {"th", &Step::th, false},      {"tfmt", &Step::tfmt, false},
    {"width", &Step::width, true}, {"gap", &Step::gap, true},     {"iwidth", &Step::iwidth, true},
    {"igap", &Step::igap, true},   {"flags", &Step::flags, true}, {"busy", &Step::busy, false},
};

}  // namespace

const char* op_name(Op op) { return OP_NAMES[int(op)]; }

uint32_t format_bytes(uint32_t format) {
  static constexpr uint32_t kBytes[5] = {4, 3, 2, 2, 2};
  // Format numbers cut from a transfer's flags can reach 7; those past the table count as 4 bytes,
  // never 0, since screen_buffers divides by the result.
  return format < 5 ? kBytes[format] : 4;
}

std::vector<uint8_t> random_fill(uint32_t seed, uint32_t size) {
  // The standard fixes this generator's output, so a seed gives the same bytes in every process
  // that runs the step.
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}

std::vector<uint8_t> written_bytes(const Step& s) {
  if (s.fill == Fill::Random) return random_fill(s.value, s.size);
  if (s.fill == Fill::Value) return std::vector<uint8_t>(s.size, uint8_t(s.value));
  std::vector<uint8_t> b = s.bytes;
  // Cuts the given bytes to the step's size, or pads them with zeros.
  b.resize(s.size);
  return b;
}

std::string step_line(const Step& s) {
  std::string l = OP_NAMES[int(s.op)];
  for (const Field& f : FIELDS) {
    const uint32_t v = s.*f.member;
    // Zero fields are left out; parse_step starts from a default Step, where they are zero
    // already.
    if (v) l += std::string(" ") + f.name + "=" + (f.hex ? hex(v) : std::to_string(v));
  }
  const bool writes = s.op == Op::Write || s.op == Op::Host;
  if (s.op == Op::Churn)
    l += std::string(" value=") + CHURN_NAMES[s.value % CHURN_COUNT];
  else if (s.op == Op::Send)
    l += std::string(" value=") + SEND_NAMES[s.value % 2];
  else if (s.value && !(writes && s.fill != Fill::Random && s.fill != Fill::Value))
    l += " value=" + hex(s.value);
  if (writes) {
    l += std::string(" fill=") + FILL_NAMES[int(s.fill)];
    if (s.fill == Fill::Given) {
      l += " bytes=";
      for (uint8_t b : s.bytes) {
        char x[3];
        // Two digits for each byte, as the reader cuts the text in pairs: 0x0A must be 0a, not a.
        snprintf(x, sizeof x, "%02x", b);
        l += x;
      }
    }
  }
  if (!s.boxes.empty()) {
    l += " boxes=";
    for (size_t i = 0; i < s.boxes.size(); ++i) {
      const PicaSceneBox& b = s.boxes[i];
      // No spaces inside, because the reader splits the line into words at them.
      l += (i ? ";" : "") + std::to_string(b.x0) + "," + std::to_string(b.y0) + "," +
           std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.rgb);
    }
  }
  return l;
}

std::string sequence_text(const Sequence& q) {
  std::string t = "sequence " + std::to_string(q.seed) + (q.queued ? " queued" : "") + "\n";
  for (const Step& s : q.steps) t += step_line(s) + "\n";
  return t + "end\n";
}

bool parse_step(const std::string& line, Step* s) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  const int op = name_index(OP_NAMES, word);
  // *s is untouched up to here; a failure further on leaves it partly filled.
  if (op < 0) return false;
  *s = Step{};
  s->op = Op(op);
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    try {
      bool known = false;
      for (const Field& f : FIELDS) {
        if (key != f.name) continue;
        // Base 0 takes both forms step_line prints: 0x20 and 32 give the same number.
        s->*f.member = uint32_t(std::stoul(value, nullptr, 0));
        known = true;
      }
      if (known) continue;
      if (key == "value") {
        const int churn = name_index(CHURN_NAMES, value), send = name_index(SEND_NAMES, value);
        // A name counts only for its own op, which is known by now as the line's first word; other
        // values must be numbers.
        if (s->op == Op::Churn && churn >= 0)
          s->value = uint32_t(churn);
        else if (s->op == Op::Send && send >= 0)
          s->value = uint32_t(send);
        else
          s->value = uint32_t(std::stoul(value, nullptr, 0));
      } else if (key == "fill") {
        const int f = name_index(FILL_NAMES, value);
        if (f < 0) return false;
        s->fill = Fill(f);
      } else if (key == "bytes") {
        for (size_t i = 0; i + 1 < value.size(); i += 2)
          s->bytes.push_back(uint8_t(std::stoul(value.substr(i, 2), nullptr, 16)));
      } else if (key == "boxes") {
        std::istringstream boxes(value);
        std::string box;
        while (std::getline(boxes, box, ';')) {
          PicaSceneBox b{};
          if (sscanf(box.c_str(), "%u,%u,%u,%u,%u", &b.x0, &b.y0, &b.x1, &b.y1, &b.rgb) != 5)
            return false;
          s->boxes.push_back(b);
        }
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::vector<Sequence> parse_sequences(const std::string& text, std::string* errors) {
  std::vector<Sequence> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Only a header starts a new sequence; end lines, empty lines and anything before the first
    // header are skipped.
    if (line.rfind("sequence ", 0) == 0) {
      out.emplace_back();
      std::istringstream head(line.substr(9));
      std::string mode;
      head >> out.back().seed;
      while (head >> mode) out.back().queued |= mode == "queued";
    } else if (line != "end" && !line.empty() && !out.empty()) {
      Step s;
      if (!parse_step(line, &s)) *errors += "cannot read the step '" + line + "'\n";
      // An unreadable step is still added, as far as it was read (a VBlank if its op is unknown),
      // so callers must look at *errors.
      out.back().steps.push_back(s);
    }
  }
  return out;
}

}  // namespace qmtest::sequences
