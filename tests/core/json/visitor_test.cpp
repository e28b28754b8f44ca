/*
 * Checks how JIStream walks its members and hands them to a JVisitor. Apply converts each value to
 * a type, while ApplyRaw passes most values on as their JSON text. Recorder writes each visit down
 * as one line, so a single comparison covers order, kind and value. Refuser shows where a negative
 * answer ends the walk.
 */
#include <gtest/gtest.h>

#include <qz/core/json/json.h>

namespace JSON {
namespace {

using Name = const ZRTUnicodeString&;

/// Notes the kind and value of each visit. It overrides the Unicode forms, so every visit passes through
/// both.
class Recorder : public JVisitor {
 public:
  using JVisitor::Visit;
  using JVisitor::VisitNullValue;
  bool VisitNullValue(Name name) override { return Note(name, "null", 0); }
  bool Visit(Name name, double value) override { return Note(name, "number", value); }
  bool Visit(Name name, bool value) override { return Note(name, "bool", value); }
  bool Visit(Name name, const ZRTUnicodeString& value) override { return Note(name, "text", value); }
  bool Visit(Name name, const JIStream& value) override { return Note(name, "object", JOStream(value)); }
  bool Visit(Name name, const std::vector<double>& values) override { return Note(name, "numbers", values); }
  bool Visit(Name name, const std::vector<bool>& values) override { return Note(name, "bools", values); }
  bool Visit(Name name, const std::vector<ZRTUnicodeString>& values) override {
    return Note(name, "texts", values);
  }
  bool Visit(Name name, const std::vector<JIStream>& values) override {
    // Each element is turned into a JOStream because Note prints values through JOStream::Add.
    return Note(name, "objects", std::vector<JOStream>(values.begin(), values.end()));
  }
  bool EndOfFile() override {
    // The false answer must come back as the result of Apply, even though every visit was
    // accepted.
    notes += "end";
    return false;
  }

  std::string notes;

 private:
  template <class Value>
  bool Note(Name name, const char* kind, const Value& value) {
    // One visit becomes the name followed by a small object, such as a{"number":-1.5}.
    notes += QZ::toUtf8String(name) + JOStream().Add(kind, value).ToString() + "\n";
    return true;
  }
};

JIStream parsed(QZ::StringView text) {
  JIStream object;
  EXPECT_TRUE(object.Parse(text));
  return object;
}

TEST(JsonVisitor, ApplyHandsOutTypedValuesInNameOrder) {
  const JIStream object = parsed(R"({"z":null,"a":-1.5,"b":false,"c":"x\"y","d":{"k":1},"e":[],"f":[ .5,"x"],
                                     "g":[false,true],"h":["\n",1],"i":[{"k":1},2],"j":[[1]],"k":[null]})");
  Recorder recorder;
  EXPECT_FALSE(object.Apply(recorder)) << "the answer of EndOfFile";
  // The first element decides the kind of an array: f starts with .5, so "x" becomes 0, and h
  // starts with a string, so 1 becomes "". An empty array counts as numbers. There is no line for
  // j or k, whose first elements are an array and null.
  EXPECT_EQ(recorder.notes, R"(a{"number":-1.5}
b{"bool":false}
c{"text":"x\"y"}
d{"object":{"k":1}}
e{"numbers":[]}
f{"numbers":[0.5,0]}
g{"bools":[false,true]}
h{"texts":["\n",""]}
i{"objects":[{"k":1},{}]}
z{"null":0}
end)");
}

TEST(JsonVisitor, ApplyRawLosesNoElement) {
  Recorder recorder;
  parsed(R"({"a":"\n","b":null,"c":[{},{}],"d":[{},2],"e":[],"f":["\n",[1]],"g":{}})").ApplyRaw(recorder);
  // Strings keep their quotes and escapes here, and null arrives as text. Only an array made up of
  // objects goes out as objects; d mixes kinds, so its elements go out as texts, and so does the
  // empty e.
  EXPECT_EQ(recorder.notes, R"(a{"text":"\"\n\""}
b{"text":"null"}
c{"objects":[{},{}]}
d{"texts":["{}","2"]}
e{"texts":[]}
f{"texts":["\"\n\"","[1]"]}
g{"object":{}}
end)");
}

TEST(JsonVisitor, ARefusalStopsTheWalkExceptAtTheSchema) {
  struct Refuser : JVisitor {
    // The base class gives this answer to each visit that is not overridden.
    Refuser() : JVisitor(false) {}
  } refuser;
  const JIStream object = parsed(R"({"$schema":"s","a":[null],"b":1,"c":2})");
  QZ::StringView name;
  EXPECT_FALSE(object.Apply(refuser, &name));
  // $schema sorts first and its refusal is ignored. Apply makes no visit for [null], so b is the
  // first to stop it. ApplyRaw does visit that array and stops at a.
  EXPECT_EQ(name, "b");
  EXPECT_FALSE(object.ApplyRaw(refuser, &name));
  EXPECT_EQ(name, "a");
  EXPECT_TRUE(parsed(R"({"$schema":1})").Apply(refuser));
}

}  // namespace
}  // namespace JSON
