// The launcher's JSON reader and TrimSpace.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "launcher/launcher_internal.h"

namespace {

using namespace QM;

// The state a parse leaves behind. On failure value can still hold what had been read up to then,
// so ok has to be looked at first.
struct Parsed {
  JsonValue value;
  bool ok;
  size_t pos;
};

// Starts a new reader at position 0 with ok set, so a failure can't carry over from one text to
// the next. ParseJson reports errors by clearing ok in the reader, not through the value it
// returns.
Parsed Parse(const std::string& text) {
  JsonReader r{text, 0, true};
  JsonValue v = ParseJson(r);
  return {std::move(v), r.ok, r.pos};
}

struct OkCase {
  const char* text;
  bool ok;
};

// Text after the top-level value is not an error, so "[1] x" passes, while inside an array a comma
// or the closing bracket must follow: "[1 x]" and "[true1]" fail. Empty or blank input is an
// error, not a null value.
TEST(JsonReader, WellFormedOrNot) {
  const OkCase cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"[]", true},
      {"[ \n ]", true},
      {"{\t}", true},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{\"a\":1,}", false},
      {"[1", false},
      {"[1,", false},
      {"[\"abc", false},
      {"{\"a\"", false},
      {"[1] x", true},
      {"[1 x]", false},
      {"[true1]", false},
      {"nul", false},
      {"-", false},
      {"[\"\\", false},  // a backslash as the last byte: unterminated
      {"{\"a\":[{\"b\":null}],\"c\":false}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).ok, c.ok) << "text: " << c.text;
  }
}

TEST(JsonReader, TreeShapeAndTypes) {
  Parsed p = Parse(R"( {"list": [1, -2.5e1, "x", true, false, null, {}], "k": "v"} trailing)");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.value.type, JsonObject);
  ASSERT_EQ(p.value.members.size(), 2u);
  // A reference into p, taken only after the size check above has made the index valid.
  const JsonValue& list = p.value.members[0].second;
  EXPECT_EQ(p.value.members[0].first, "list");
  ASSERT_EQ(list.type, JsonArray);
  ASSERT_EQ(list.items.size(), 7u);
  EXPECT_EQ(list.items[0].number, 1.0);
  EXPECT_EQ(list.items[1].number, -25.0);
  EXPECT_EQ(list.items[2].string, "x");
  EXPECT_EQ(list.items[3].type, JsonBool);
  EXPECT_TRUE(list.items[3].boolean);
  EXPECT_EQ(list.items[4].type, JsonBool);
  EXPECT_FALSE(list.items[4].boolean);
  EXPECT_EQ(list.items[5].type, JsonNull);
  EXPECT_EQ(list.items[6].type, JsonObject);
  // Fields of other types stay at their initial state.
  EXPECT_TRUE(list.items[2].items.empty());
  EXPECT_EQ(list.items[2].number, 0.0);
  // pos stands just after the value; the rest is left alone.
  EXPECT_EQ(p.pos,
            std::string(R"( {"list": [1, -2.5e1, "x", true, false, null, {}], "k": "v"})").size());
}

// Reading stops after the four bytes of "true" and nothing judges the 1 behind them. A caller that
// wants the whole text used up has to compare pos with its length.
TEST(JsonReader, TopLevelLiteralLeavesWhatFollows) {
  Parsed p = Parse("true1");
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.value.boolean);
  EXPECT_EQ(p.pos, 4u);

  Parsed one = Parse("[1] x");
  ASSERT_TRUE(one.ok);
  EXPECT_EQ(one.value.items.size(), 1u);
}

// strtod accepts more than JSON does: hexadecimal, a leading plus and a missing leading zero all
// pass. The expected values are exact in binary, so plain equality is enough.
TEST(JsonReader, NumbersThroughStrtod) {
  struct NumberCase {
    const char* text;
    double value;
  } cases[] = {{"0x10", 16}, {"+1", 1}, {".5", 0.5}, {"1e3", 1000}, {"-0.25", -0.25}};
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_TRUE(p.ok) << c.text;
    EXPECT_EQ(p.value.type, JsonNumber) << c.text;
    EXPECT_EQ(p.value.number, c.value) << c.text;
  }
  // Beyond the range of a double, strtod gives infinity and the reader still reports success, so a
  // number from a good parse need not be finite.
  Parsed big = Parse("1e999");
  EXPECT_TRUE(big.ok);
  EXPECT_TRUE(std::isinf(big.value.number));
}

TEST(JsonReader, StringEscapes) {
  struct StringCase {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"\"a\nb\"", "a\nb"},  // a raw line feed is kept
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\u00E9")", "\xC3\xA9"},
      {R"("\u0041")", "A"},
      {R"("\u20ac")", "\xE2\x82\xAC"},
      // Surrogates are not paired: six bytes.
      {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      // Digits are not checked: z counts as 35; a value below zero is no
      // code point.
      {R"("\u00zz")", "\xC9\x93"},
      {R"("\u!!!!")", "\xEF\xBF\xBD"},
      {R"("\"\\\/\q")", "\"\\/q"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.text);
    EXPECT_TRUE(p.ok) << c.text;
    EXPECT_EQ(p.value.string, c.decoded) << c.text;
  }
  // Escaped keys are decoded too.
  Parsed key = Parse(R"({"\u0061":1})");
  ASSERT_TRUE(key.ok);
  EXPECT_EQ(JsonNumberMember(key.value, "a"), 1.0);
  // A \u cut off by the end of the text takes the digits there are.
  Parsed cut = Parse(R"("\u4)");
  // The single digit gives code 4, and the string is returned with it although the parse failed.
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.value.string, "\x04");
}

TEST(JsonReader, NestingLimit) {
  // nested(2) gives "[[]]". The texts are well formed at every depth, so the 66 below can fail
  // only for its nesting.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(65)).ok);
  EXPECT_FALSE(Parse(nested(66)).ok);
  // Far deeper input fails without running out of stack.
  EXPECT_FALSE(Parse(std::string(1000000, '[')).ok);
}

// Both entries stay in members, and lookup settles on the first one with the key. If that one has
// the wrong type, the search doesn't go on: the number 2 behind "one" is not found and the result
// is 0.
TEST(JsonReader, MemberLookupTakesTheFirstKey) {
  Parsed twice = Parse(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(twice.ok);
  EXPECT_EQ(twice.value.members.size(), 2u);
  EXPECT_EQ(JsonNumberMember(twice.value, "a"), 1.0);

  Parsed text_first = Parse(R"({"a": "one", "a": 2})");
  ASSERT_TRUE(text_first.ok);
  EXPECT_EQ(JsonNumberMember(text_first.value, "a"), 0.0);
  EXPECT_EQ(JsonStringMember(text_first.value, "a"), "one");

  // A value that isn't an object, a missing key and a key in another case all give the empty
  // string, so callers can't tell them from a member that is empty.
  Parsed array = Parse(R"([{"a": "x"}])");
  EXPECT_EQ(JsonStringMember(array.value, "a"), "");
  EXPECT_EQ(JsonStringMember(text_first.value, "missing"), "");
  EXPECT_EQ(JsonStringMember(text_first.value, "A"), "");
}

// Leading spaces and tabs go, but leading line breaks stay; at the end line breaks go too. After
// that one pair of quotes is taken off, and what stood inside is not trimmed again: a quoted " a "
// keeps its spaces. A lone quote is no pair and stays.
TEST(TrimSpace, Cases) {
  struct TrimCase {
    std::string in, out;
  } cases[] = {
      {"  \"abc\" \r\n", "abc"}, {"\r\nabc", "\r\nabc"}, {"\"", "\""},           {"\"\"", ""},
      {" \t \r\n ", ""},         {"\" a \"", " a "},     {"\t x\ty \t", "x\ty"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << "in: " << c.in;
}

}  // namespace
