/*
 * Pins the exact text of both output forms and the error texts for values that JSON cannot hold.
 * Most tests build an ordered_json, marshal it and compare whole strings, so any change in
 * spacing, escaping or number form shows up. The last test covers the parser wrapper, where only
 * the start of the message is compared because the rest is the library's wording.
 */
#include "visiond/ax/ax/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace ax {
namespace {

using nlohmann::ordered_json;

TEST(JsonMarshal, FileFormIndentsByFourSpacesAndEndsWithANewline) {
  // The keys are deliberately out of alphabetical order, so sorting them would fail the test. The
  // empty array and object check that they stay on one line, and "n" checks the indentation of a
  // nested object.
  ordered_json v = {{"b", 1},
                    {"a", ordered_json::array({1.5, true, nullptr})},
                    {"e", ordered_json::array()},
                    {"o", ordered_json::object()},
                    {"n", {{"x", "y"}}}};
  EXPECT_EQ(JsonMarshal(v).value(),
            "{\n"
            "    \"b\": 1,\n"
            "    \"a\": [\n"
            "        1.5,\n"
            "        true,\n"
            "        null\n"
            "    ],\n"
            "    \"e\": [],\n"
            "    \"o\": {},\n"
            "    \"n\": {\n"
            "        \"x\": \"y\"\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(JsonMarshal(v, JsonStyle::Compact).value(), R"({"b":1,"a":[1.5,true,null],"e":[],"o":{},"n":{"x":"y"}})");
}

TEST(JsonMarshal, EscapesStringsAsJsonReadersExpect) {
  // Expected texts are raw literals, so a backslash in them is a real character of the output. The
  // input with a NUL needs its explicit length of 5, since a plain C string would end at the NUL
  // and lose the "x".
  const struct {
    std::string in;
    const char* file;
    const char* compact;
  } cases[] = {
      {"a<b>&c", R"("a<b>&c")", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")", R"("nul\u0000x")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"bad\xff", R"("bad\ufffd")", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // cut short
  };
  for (const auto& c : cases) {
    // The file form ends with a newline even for a single string, hence the "\n" added to the
    // expected text.
    EXPECT_EQ(JsonMarshal(ordered_json(c.in)).value(), std::string(c.file) + "\n");
    EXPECT_EQ(JsonMarshal(ordered_json(c.in), JsonStyle::Compact).value(), c.compact);
  }
}

TEST(JsonMarshal, NonFiniteNumbersHaveNoJsonForm) {
  // The error comes from inside an array here and from inside an object in the next line, so it
  // also shows that containers pass a child's error up.
  EXPECT_EQ(JsonMarshal(ordered_json::array({1, NAN})).error().str(), "json: unsupported value: NaN");
  EXPECT_EQ(JsonMarshal(ordered_json{{"x", INFINITY}}).error().str(), "json: unsupported value: +Inf");
  EXPECT_EQ(JsonMarshal(ordered_json(-INFINITY), JsonStyle::Compact).error().str(), "json: unsupported value: -Inf");
}

TEST(JsonMarshal, NegativeZeroIsWrittenAsZero) {
  EXPECT_EQ(JsonMarshal(ordered_json::array({-0.0, 0.0}), JsonStyle::Compact).value(), "[0,0]");
}

TEST(JsonMarshal, IntegersKeepTheirFullRange) {
  // These two limits share no 64-bit type: the first needs the signed branch of the writer and the
  // second the unsigned one. Going through a double would round both texts' digits.
  EXPECT_EQ(JsonMarshal(ordered_json::array({INT64_MIN, UINT64_MAX}), JsonStyle::Compact).value(),
            "[-9223372036854775808,18446744073709551615]");
}

TEST(ParseJson, ReportsTheParsersMessageWithoutItsTag) {
  EXPECT_TRUE(ParseJson(" [1, {\"a\": null}] ").ok());
  Result<nlohmann::json> bad = ParseJson("[1,");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().str().rfind("json: parse error at line 1", 0), 0u) << bad.error().str();
  // Trailing text after a complete value is refused, unlike the trailing blank accepted above.
  EXPECT_FALSE(ParseJson("[1] x").ok());
  EXPECT_FALSE(ParseJson("").ok());
  // Correct JSON syntax, but the number overflows a double; the wrapper must turn that exception
  // into an error as well.
  EXPECT_FALSE(ParseJson("[1e400]").ok());
}

}  // namespace
}  // namespace ax
