/*
 * Checks the JSON text that JOStream writes and the escaping beneath it. Members are kept sorted
 * by name with one value each, which makes the output predictable enough to compare as whole
 * strings. Several cases send that text back through JIStream, so writer and reader must agree on
 * every byte. Files, pretty printing and the Escape and Unescape functions are covered too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include <qz/core/binary_writer.h>
#include <qz/core/json/json.h>

#include "support/temp_dir.h"

namespace JSON {
namespace {

template <class Value>
std::string textOf(const Value& value) {
  // The value sits in an object with an empty name: four characters, {"":, come before it and one
  // brace after it, five in all.
  const std::string object = JOStream().Add("", value).ToString();
  return object.substr(4, object.size() - 5);
}

std::string everyByte() {
  std::string bytes;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  return bytes;
}

TEST(JsonWriter, SortsMembersAndKeepsTheLastValue) {
  JOStream object;
  EXPECT_EQ(object.Delete("a").ToString(), "{}");
  EXPECT_EQ(object.Add("b", 1).Add("a", 2).Add("b", 3).ToString(), R"({"a":2,"b":3})");

  JOStream copy = object;
  copy.Add("\xE9", 4).AddNullValue("B").Add("ab", 5).Add("\n", 6).Delete("b").Delete("missing");
  // Names sort by unsigned byte value, so \xE9 comes last. It is also written as it stands,
  // although alone it is not valid UTF-8.
  EXPECT_EQ(copy.ToString(), "{\"\\n\":6,\"B\":null,\"a\":2,\"ab\":5,\"\xE9\":4}");

  EXPECT_TRUE(object.ToMessage().IsString());
  std::size_t size = 0;
  const char* buffer = object.ToBuffer(size);
  // The changes to the copy above must not show in the original.
  EXPECT_STREQ(buffer, R"({"a":2,"b":3})");
  // The size leaves out the terminator, and the caller frees the buffer.
  EXPECT_EQ(size, 13u);
  QZ::deallocateArrayChar(buffer);
}

TEST(JsonWriter, AgreesWithAMapThroughManyChanges) {
  std::mt19937 random(1);
  const std::string stems[] = {"", "a", "a long shared prefix ", "\"", std::string(1, '\0')};
  std::map<std::string, std::string> model;
  JOStream object;
  for (int step = 1; step <= 5000; ++step) {
    // Five stems with up to eight repeats of one of three characters give at most 125 names, so
    // 5000 steps replace and delete existing members often. Shared prefixes, quotes and zero bytes
    // are among them.
    const std::string name = stems[random() % 5] + std::string(random() % 9, "\0#z"[random() % 3]);
    if (random() % 4 == 0) {
      model.erase(name);
      object.Delete(name);
    } else {
      // The assignment stores the value in the model and passes the same string on.
      object.Add(name, model[name] = std::to_string(step) + std::string(random() % 30, '\t'));
    }
    if (step % 100 != 0) continue;

    std::string expected;
    for (const auto& [key, value] : model) expected += ",\"" + Escape(key) + "\":\"" + Escape(value) + '"';
    // Each member was written with a comma in front, and substr drops the first one.
    ASSERT_EQ(JOStream(object).ToString(), '{' + expected.substr(1) + '}');
  }
}

TEST(JsonWriter, WritesEachKindOfValue) {
  const JOStream nested = JOStream().Add("x", "\"");
  // Doubles are written with up to 17 significant digits, so 0.1 shows its stored value and 0.1f
  // the value it has after widening. JSON has no NaN or infinity, so both become null, as a null
  // pointer becomes "". A Binary is written as Base64.
  const std::pair<std::string, std::string> cases[] = {
      {textOf(std::int8_t{-128}), "-128"},
      {textOf(std::uint8_t{255}), "255"},
      {textOf(INT64_MIN), "-9223372036854775808"},
      {textOf(UINT64_MAX), "18446744073709551615"},
      {textOf(std::vector{1.0, 0.1, 1e21, -0.0, 1e-7}),
       "[1,0.10000000000000001,1e+21,-0,9.9999999999999995e-08]"},
      {textOf(std::vector{0.1f, NAN, -INFINITY}), "[0.10000000149011612,null,null]"},
      {textOf(std::vector{true, false}), "[true,false]"},
      {textOf(std::vector<int>()), "[]"},
      {textOf(static_cast<const char*>(nullptr)), R"("")"},
      {textOf(ZRTUnicodeString("é\"")), R"("é\"")"},
      {textOf(std::vector<std::string>{"x", "\\"}), R"(["x","\\"])"},
      {textOf(QZ::Binary::Copy("abc")), R"("YWJj")"},
      {textOf(std::vector{nested, JOStream()}), R"([{"x":"\""},{}])"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

TEST(JsonWriter, AnObjectCanBeAddedToItself) {
  JOStream object;
  const std::string inner = object.Add("a", std::string(1000, 'x')).ToString();
  // The argument is the object being changed, so its text must be taken before the old "a" is
  // replaced.
  EXPECT_EQ(object.Add("a", object).ToString(), "{\"a\":" + inner + "}");
}

TEST(JsonWriter, RawStringsAreEscapedAndOtherRawValuesAreNot) {
  JOStream object;
  // The array goes in untouched, spaces included. A value in quotes is treated as unescaped text,
  // so the quote between a and b gains a backslash.
  object.AddRawObject("r", R"([1, "\n"])").AddRawObject("s", R"("a"b")");
  EXPECT_EQ(object.ToString(), R"({"r":[1, "\n"],"s":"a\"b"})");
}

TEST(JsonWriter, AnyStringSurvivesForwarding) {
  const std::string bytes = everyByte();
  // All 256 byte values serve as name, value and array element, including zero and bytes that are
  // not UTF-8.
  const JOStream first = JOStream().Add(bytes, bytes).Add("list", std::vector{bytes});
  JIStream parsed;
  ASSERT_TRUE(parsed.Parse(first.ToString()));
  EXPECT_EQ(parsed.ReadStringView(bytes), bytes);
  EXPECT_EQ(parsed.ReadStdStrings("list"), std::vector{bytes});

  JOStream second;
  // Fill passes the parsed members on, and the text must match to the byte, with nothing escaped
  // twice.
  parsed.Fill(second);
  EXPECT_EQ(second.ToString(), first.ToString());
}

TEST(JsonWriter, PrettyPrints) {
  JIStream parsed;
  ASSERT_TRUE(parsed.Parse(R"({"g":[{"h":1}],"a":1,"b":[1,"x"],"c":{"d":true},"e":[],"f":{}})"));
  // With true, objects inside arrays are spread over lines too and the text ends in a newline.
  EXPECT_EQ(JOStream(parsed).PrettyStringifyToStd(true), R"({
  "a": 1,
  "b": [
    1,
    "x"
  ],
  "c": {
    "d": true
  },
  "e": [],
  "f": {},
  "g": [
    {
      "h": 1
    }
  ]
}
)");
  ASSERT_TRUE(parsed.Parse(R"({"m":[{"a":1},2,"\n"],"q\"":"\""})"));
  // By default an object inside an array stays on one line, and no newline follows the last brace.
  EXPECT_EQ(JOStream(parsed).PrettyStringifyToStd(), R"({
  "m": [
    {"a":1},
    2,
    "\n"
  ],
  "q\"": "\""
})");
}

TEST(JsonWriter, WritesFilesAndReportsAFullDisk) {
  const QZ::Testing::TempDir dir;
  const JOStream object = JOStream().Add("a", 1);
  EXPECT_TRUE(object.WriteFile(dir.Path("compact")) && object.WritePrettyFile(dir.Path("pretty")));
  EXPECT_EQ(dir.Read("compact"), R"({"a":1})");
  EXPECT_EQ(dir.Read("pretty"), "{\n  \"a\": 1\n}");
  // The device /dev/full refuses all data, so success may be reported only once the bytes have
  // really been written.
  EXPECT_FALSE(object.WriteFile("/dev/full") || object.WritePrettyFile("/dev/full"));
}

TEST(JsonEscape, EscapesOnlyWhatItMustWhereverItStands) {
  const std::map<char, std::string> shortForms{{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
                                               {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  for (const char byte : everyByte()) {
    char escaped[8] = {byte};
    if (static_cast<unsigned char>(byte) < 0x20)
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte & 0x1F);
    const std::string expected = shortForms.contains(byte) ? shortForms.at(byte) : escaped;
    // The byte stands at each of eleven positions. Its neighbours are near misses of the quote,
    // 0x22: 0xA2 is the same with the top bit set and # is 0x23. Neither may be escaped by
    // mistake.
    for (std::size_t at = 0; at <= 10; ++at) {
      const std::string before(at, '\xA2');
      const std::string after(10 - at, '#');
      ASSERT_EQ(Escape(before + byte + after), before + expected + after);
    }
  }
}

TEST(JsonEscape, UnescapesOneEscapeAtATimeWithinTheText) {
  // Each half of a surrogate pair is encoded on its own, as three bytes. An unknown or incomplete
  // escape loses only its backslash, and a lone backslash at the end vanishes. An escaped
  // backslash is used up at once, so the n after it stays a letter.
  const std::pair<std::string, std::string> cases[] = {{R"(\u007f\u00e9\u20AC)", "\x7Fé€"},
                                                       {R"(\uD83D\uDE00)", "\xED\xA0\xBD\xED\xB8\x80"},
                                                       {R"(\/\x\\n)", "/x\\n"},
                                                       {R"(\"\b\f\n\r\t)", "\"\b\f\n\r\t"},
                                                       {"a\\", "a"},
                                                       {"\\u12", "u12"},
                                                       {"\\u12G4", "u12G4"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(Unescape(QZ::Binary::Copy(text).View()), expected);

  ZRTUnicodeString characters("old");
  Unescape("\\té", characters);
  // Each byte becomes one character here, so the two UTF-8 bytes of é come out as two, and the old
  // content is replaced.
  EXPECT_EQ(characters, "\tÃ©");
}

}  // namespace
}  // namespace JSON
