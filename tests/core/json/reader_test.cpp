/*
 * Checks what JIStream accepts as JSON or XML and what its typed readers return. Parsing decides
 * whether the structure is sound; a value of the wrong kind or size is then read as empty or zero,
 * not reported. The cases also fix what a failed parse does to the object and when its text may go
 * away. XML ends up as the same kind of object, with strings as its leaves, so one set of readers
 * serves both.
 */
#include <gmock/gmock.h>

#include <cmath>
#include <random>

#include <qz/core/json/json.h>

#include "support/temp_dir.h"

namespace JSON {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

/// An object whose member "v" is `value`.
JIStream holding(const std::string& value) {
  JIStream object;
  EXPECT_TRUE(object.Parse("{\"v\":" + value + "}")) << value;
  return object;
}

std::string repeated(const std::string& text, int count) {
  std::string result;
  while (count-- > 0) result += text;
  return result;
}

TEST(JsonReader, IsLenientAboutNumbersAndStrictAboutStructure) {
  JIStream object;
  for (const std::string value : {"-0", "1.5e-3", "1E+2", ".5", "1.", "007", "1.e5", ".5.5", "\"a\n\tb\"",
                                  "null", "[ ]", "{ }", R"([1 , {"x" : [true,false]}])"}) {
    EXPECT_TRUE(object.Parse(" \t{\r\"v\" : " + value + "\n} ")) << value;
    // The raw text comes back exactly as written, spaces inside included, but without those around
    // the value.
    EXPECT_EQ(object.ReadRawObject("v"), value);
  }
  for (const std::string value :
       {"",           "-",         "-.5",   "+1",      "1e",        "1e+",         ".",       "tru",
        "nul1",       "truex",     "1 2",   "1,",      "[1,]",      "[,]",         "[1}",     "{]",
        R"({"a" 1})", R"({"a":})", "{a:1}", R"("\x")", R"("\u12")", R"("\u12G4")", R"("open)"}) {
    EXPECT_FALSE(object.Parse("{\"v\":" + value + "}")) << value;
    // The same fragment fails two levels further down, where an array and an inner object enclose
    // it.
    EXPECT_FALSE(object.Parse("{\"v\":[{\"v\":" + value + "}]}")) << value;
    // A failed JSON parse empties the object, so no member of an earlier text can be read by
    // mistake.
    EXPECT_TRUE(object.Empty());
  }
  for (const char* text : {"", " ", "[]", "5", "{}x", "{}{}", "{"}) EXPECT_FALSE(object.Parse(text)) << text;
  // The length counts, not a terminator: a zero byte after the object is trailing text and is
  // refused.
  EXPECT_FALSE(object.Parse(std::string("{}\0", 3)));
}

TEST(JsonReader, RefusesExcessiveDepth) {
  JIStream object;
  EXPECT_TRUE(object.Parse(repeated("{\"a\":", 256) + "1" + repeated("}", 256)));
  // Depth counts the levels open at once, so a thousand arrays closed one after another add
  // nothing.
  EXPECT_TRUE(object.Parse("{\"a\":[" + repeated("[],", 1000) + "1]}"));
  // Such depth must end in an orderly refusal, not in an exhausted stack.
  EXPECT_FALSE(object.Parse(repeated("{\"a\":", 100'000) + "1" + repeated("}", 100'000)));
  EXPECT_FALSE(object.Parse("{\"a\":" + repeated("[", 100'000) + repeated("]", 100'000) + "}"));
  EXPECT_THAT(JIStream::ParseJSONArray(repeated("[", 100'000)), IsEmpty());
}

TEST(JsonReader, FindsMembersAmongManyAndKeepsTheLastOfARepeatedName) {
  std::string text = "{";
  // 7 and 100 share no factor, so the first hundred rounds give each name from 0 to 99 once, out
  // of order, and the second hundred repeat them. The later value, i from 100 to 199, must win.
  for (int i = 0; i < 200; ++i) text += "\"" + std::to_string(i * 7 % 100) + "\":" + std::to_string(i) + ",";
  text += R"("a":1,"\u0061":2,"":3,"é":4})";

  JIStream object;
  ASSERT_TRUE(object.Parse(text));
  EXPECT_EQ(object.GetPropertiesCount(), 103u);
  for (int i = 100; i < 200; ++i) EXPECT_EQ(object.ReadInt32(std::to_string(i * 7 % 100)), i);
  EXPECT_THAT((std::vector{object.ReadInt32("a"), object.ReadInt32(""), object.ReadInt32("é")}),
              ElementsAre(2, 3, 4));
  object.Delete("a");
  object.Delete("missing");
  EXPECT_FALSE(object.Exist("a") || object.Exist("100") || object.Exist("\xFF"));
  EXPECT_EQ(object.GetPropertiesCount(), 102u);

  // With false as second argument a repeated name is an error, and the object ends up empty.
  EXPECT_FALSE(object.Parse(text, false));
  EXPECT_TRUE(object.Empty());
}

TEST(JsonReader, NumbersThatDoNotFitReadAsZero) {
  // Integers are read up to the first character that is no digit, so 12.7 gives 12 and 1e3 gives
  // 1. One past the range gives 0, not a wrapped or clamped number, and so does a quoted number.
  EXPECT_THAT(
      holding(R"([2147483647,2147483648,-2147483648,12.7,1e3,007,"12",true,{"a":1}])").ReadInt32s("v"),
      ElementsAre(INT32_MAX, 0, INT32_MIN, 12, 1, 7, 0, 0, 0));
  EXPECT_THAT(holding("[255,256,-1]").ReadUint8s("v"), ElementsAre(255, 0, 0));
  EXPECT_THAT(holding("[-128,128]").ReadInt8s("v"), ElementsAre(-128, 0));
  EXPECT_THAT(holding("[18446744073709551615,18446744073709551616]").ReadUint64s("v"),
              ElementsAre(UINT64_MAX, 0));
  // Doubles take the exponent. Too large becomes infinity, too small becomes 0, and .5.5 gives 0
  // although the parser lets it through.
  EXPECT_THAT(holding(R"([1e3,.5,1.,1.e2,.5.5,"1",null,-1e999,1e-999,5e-324])").ReadDoubles("v"),
              ElementsAre(1000, 0.5, 1, 100, 0, 0, 0, -HUGE_VAL, 0, 5e-324));
  EXPECT_EQ(holding("-9223372036854775808").ReadInt64("v"), INT64_MIN);
  EXPECT_EQ(holding("1").ReadDouble("missing"), 0);
}

TEST(JsonReader, ValuesOfAnotherKindReadAsEmpty) {
  // Dropping the outer characters of 123456 or [1234] as if they were quotes would leave four
  // valid Base64 characters, so the kind has to be checked first.
  for (const char* value : {"null", "123", "123456", "[1234]", R"({"a":1})"}) {
    const JIStream object = holding(value);
    EXPECT_EQ(object.ReadString("v"), "") << value;
    EXPECT_TRUE(object.ReadBinary("v").Empty());
    EXPECT_FALSE(object.ReadBoolean("v"));
  }
  EXPECT_TRUE(holding("null").IsNullValue("v"));
  EXPECT_FALSE(holding(R"("null")").IsNullValue("v"));
  // Text that looks like an object or array is still a string and is not parsed again.
  EXPECT_TRUE(holding(R"("{}")").ReadObject("v").Empty());
  EXPECT_THAT(holding(R"("[1]")").ReadInt32s("v"), IsEmpty());

  const JIStream mixed = holding(R"([null,"YWJj",123456,"\n",true,{"a":1}])");
  // Elements of another kind read as empty but keep their place, so indexes match the source
  // array.
  EXPECT_THAT(mixed.ReadStringViews("v"), ElementsAre("", "YWJj", "", "\n", "", ""));
  EXPECT_THAT(mixed.ReadStrings("v"), ElementsAre("", "YWJj", "", "\n", "", ""));
  EXPECT_THAT(mixed.ReadBooleans("v"), ElementsAre(false, false, false, false, true, false));
  EXPECT_EQ(mixed.ReadBinaries("v").at(1).View(), "abc");
  EXPECT_TRUE(mixed.ReadBinaries("v").at(2).Empty());
  EXPECT_EQ(mixed.ReadObjects("v").at(5).ReadInt32("a"), 1);
}

TEST(JsonReader, OnlyParseViewDependsOnTheCallersText) {
  std::string text = R"({"o":{"s":"inner"},"plain":"p","quoted":"\"q"})";
  JIStream view;
  JIStream owner;
  ASSERT_TRUE(view.ParseView(text) && owner.Parse(text));
  // ParseView makes no copy: an unescaped string points straight into the caller's text.
  EXPECT_EQ(view.ReadStringView("plain").data(), &text[text.find("p\",")]);
  const JIStream fromView = view.ReadObject("o");
  const JIStream fromOwner = owner.ReadObject("o");
  JIStream copy = owner;

  // The length stays the same, so the buffer is overwritten in place and anything still pointing
  // into it would read question marks.
  text.assign(text.size(), '?');
  owner = {};
  EXPECT_EQ(copy.ReadStringView("quoted"), "\"q");
  // The object is rebuilt from one of its own members.
  ASSERT_TRUE(copy.Parse(copy.ReadRawObject("o")));
  for (const JIStream& inner : {fromView, fromOwner, copy}) EXPECT_EQ(inner.ReadStringView("s"), "inner");
}

TEST(JsonReader, ParsesArraysOfObjectsOnly) {
  const auto objects = JIStream::ParseJSONArray(std::string(R"( [{"a":1}, {"b":2}] )"));
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[1].ReadInt32("b"), 2);
  // One element that is no object spoils the whole array, wherever it stands; the objects before
  // it are not returned.
  for (const char* text : {R"([{"a":1},2])", R"([2,{"a":1}])", "[{},]", "{}"}) {
    EXPECT_THAT(JIStream::ParseJSONArray(text), IsEmpty()) << text;
  }
}

TEST(JsonReader, AnUnreadableFileLeavesTheObjectAndAMalformedOneEmptiesIt) {
  const QZ::Testing::TempDir dir;
  JIStream object;
  EXPECT_TRUE(object.ParseFile(dir.Write("latin1", "{\"v\":\"\xE9\"}")));
  // Neither path can be read, so nothing reaches the parser and the object keeps the value checked
  // next.
  EXPECT_FALSE(object.ParseFile(dir.Path("missing")) || object.ParseFile(dir.Path()));
  EXPECT_EQ(object.ReadString("v"), "é");
  // An empty file is read successfully but is no object, so this failure comes from parsing and
  // empties the target.
  EXPECT_FALSE(object.ParseFile(dir.Write("empty", "")));
  EXPECT_TRUE(object.Empty());
}

TEST(JsonReader, WhateverDamagedTextItAcceptsCanBeWalkedAndForwarded) {
  struct Indifferent : JVisitor {};
  const std::string seeds[] = {R"({"a":[1.5e3,"x\u00e9\"",{"b":null}],"c\n":{"d":[true, []]},"e":"\\"})",
                               R"(<?x?><a k="v"><b>t<!-- c --></b><c/> <d><e>"</e></d></a>)"};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(2);
  int accepted = 0;
  for (int round = 0; round < 10'000; ++round) {
    const std::string& seed = seeds[round % 2];
    // Even rounds damage the JSON seed and odd ones the XML seed. One round in four is cut to a
    // prefix of at least one character, which the modulo on the next line needs.
    std::string text = seed.substr(0, random() % 4 == 0 ? 1 + random() % seed.size() : seed.size());
    text[random() % text.size()] = seed[random() % seed.size()];
    // A buffer of the exact size lets the sanitizers see a read past the end.
    const QZ::Binary exact = QZ::Binary::Copy(text);
    JIStream object;
    if (!object.ParseView(exact.View()) && !object.ParseXML(exact.View())) continue;

    ++accepted;
    Indifferent visitor;
    EXPECT_TRUE(object.Apply(visitor));
    JIStream again;
    // Whatever was accepted must come out as strict enough JSON to be parsed again, with the same
    // number of members.
    ASSERT_TRUE(again.Parse(JOStream(object).PrettyStringifyToStd())) << text;
    ASSERT_EQ(again.GetPropertiesCount(), object.GetPropertiesCount()) << text;
  }
  // Guards against a parser that refuses nearly everything, which would leave the checks above
  // idle.
  EXPECT_GT(accepted, 500);
}

TEST(Xml, BecomesAnObjectOfStrings) {
  const auto casAnswer = [](const std::string& gap) {
    return "<cas:serviceResponse" + gap + R"(xmlns:cas="http://cas.example/ns">
      <cas:authenticationSuccess>
        <cas:user>u</cas:user>
        <cas:attributes><cas:user_uuid>x</cas:user_uuid><cas:userId>y</cas:userId></cas:attributes>
      </cas:authenticationSuccess>
    </cas:serviceResponse>)";
  };
  const std::string casJson = R"({"cas:serviceResponse":{"cas:authenticationSuccess":{"cas:user":"u",)"
                              R"("cas:attributes":{"cas:user_uuid":"x","cas:userId":"y"}}}})";
  // Attributes and comments are dropped, outer spaces are trimmed and elements without content
  // become "". Repeated elements stay as repeated names, entities are not decoded, and quotes in a
  // tag name are escaped. Unlike JSON, the text ends at a zero byte: the last case ignores the x
  // behind it.
  const std::pair<std::string, std::string> cases[] = {
      {casAnswer(" "), casJson},
      {casAnswer("\r\n\t"), casJson},
      {"<?xml v?>\n<!-- <b> --><a> x y <!-- c --></a\n>\n", R"({"a":"x y"})"},
      {R"(<a/><b x="1"/><c></c><d> <!-- c --> </d>)", R"({"a":"","b":"","c":"","d":""})"},
      {"<r><b>1</b><b>2</b></r>", R"({"r":{"b":"1","b":"2"}})"},
      {R"(<a>"x" &amp; y</a>)", R"({"a":"\"x\" &amp; y"})"},
      {R"(<a":"1","b/>)", R"({"a\":\"1\",\"b":""})"},
      {std::string("<a>5</a>\0x", 10), R"({"a":"5"})"},
  };
  for (const auto& [xml, json] : cases) {
    JIStream object;
    EXPECT_TRUE(object.ParseXML(xml)) << xml;
    EXPECT_EQ(JOStream(object).ToString(), json);
  }
}

TEST(Xml, MalformedTextLeavesTheObjectUnchanged) {
  // Text and child elements cannot mix under one parent, and nothing but comments or space may
  // stand outside the elements.
  const std::string malformed[] = {"<a>t<b/></a>",
                                   "<a><b/>t</a>",
                                   "<a></b>",
                                   "<a>x",
                                   "<a>x</a",
                                   "<a",
                                   "<>",
                                   "</a>",
                                   "text",
                                   "<a/>x",
                                   "<a><!-- open</a>",
                                   repeated("<a>", 100'000) + repeated("</a>", 100'000),
                                   repeated("<!--/>", 100'000) + "<"};
  JIStream object = holding("1");
  for (const std::string& xml : malformed) {
    EXPECT_FALSE(object.ParseXML(xml)) << xml.substr(0, 20);
    EXPECT_TRUE(object.Exist("v"));
  }
  // Text with only a comment is not malformed but has no element: the call returns false, yet it
  // empties the object.
  EXPECT_FALSE(object.ParseXML(" <!-- nothing --> "));
  EXPECT_TRUE(object.Empty());
  EXPECT_TRUE(object.ParseXML(repeated("<a>", 256) + repeated("</a>", 256)));
}

}  // namespace
}  // namespace JSON
