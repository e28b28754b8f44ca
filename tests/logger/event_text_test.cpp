/*
 * Checks the binary form of an event record and the text made from its fields. One test pins the
 * header's bytes offset by offset; the others write fields as a sender would, look up the
 * converter by provider and event name, and compare the rendered text or the refusal. The C++ type
 * of each argument selects how it is written, so the arguments must match the field kinds of the
 * event in number, order and type.
 */
#include "logger/event_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "logger/event_record.h"

namespace QZ {
namespace {

using namespace std::string_literals;

/// How the fields read, or "refused". `cut` bytes are missing from the record's end.
template <class... Fields>
std::string rendered(std::string_view provider, std::string_view event, std::size_t cut,
                     const Fields&... fields) {
  // The comma fold writes the fields strictly from left to right.
  BinaryWriter writer;
  (writeField(writer, fields), ...);
  const Binary bytes = writer.CreateBinary(true);
  // Cutting from the end makes a record that stops inside its last field.
  BinaryReader reader(bytes.Extract(0, bytes.GetSize() - cut));
  const EventConverter* converter = FindEventConverter(provider, event);
  std::string text;
  // The lookup yields null for an unknown event, so it is tested before it is dereferenced.
  return converter && renderEventFields(*converter, reader, text) ? text : "refused";
}

TEST(EventRecord, HasAFixedLayoutWithoutPadding) {
  const EventHeader header{
      0x0807060504030201, "h1", 6, "praxon_qz", "authentication_succeeded", 7, 3, "p.exe", 42, -1};
  // Numbers are little-endian and a text is its four-byte length plus its bytes, without a
  // terminator. The host "h1" thus takes 6 bytes from offset 8, and the level starts at 14. The
  // body follows at 84 with 4 + 3 bytes, which gives 91.
  const std::string record = encodeEvent(header, StringView("abc")).ToString();

  ASSERT_EQ(record.size(), 91u);
  const std::pair<std::size_t, std::string> kFields[] = {
      {0, "\1\2\3\4\5\6\7\10"},
      {8, "\2\0\0\0h1"s},
      {14, "\6\0\0\0"s},
      {18, "\11\0\0\0praxon_qz"s},
      {31, "\30\0\0\0authentication_succeeded"s},
      {59, "\7\0\0\0"s},
      {63, "\3\0\0\0"s},
      {67, "\5\0\0\0p.exe"s},
      {76, "\52\0\0\0"s},
      {80, "\377\377\377\377"},
      {84, "\3\0\0\0abc"s},
  };
  // Octal escapes in the table: \11 is 9, \30 is 24, \52 is 42, and four times \377 is -1.
  for (const auto& [offset, bytes] : kFields) EXPECT_EQ(record.substr(offset, bytes.size()), bytes) << offset;
}

TEST(EventText, RendersEachKindOfField) {
  const StringView x = "x";
  EXPECT_EQ(
      rendered("praxon_qz", "hypervisor_link_failed_v2", 0, x, 6000u, StringView(), UINT32_MAX,
               StringView("\"\\\n\1")),
      R"(from_host = "x", from_port = 6000, to_host = "", to_port = 4294967295, message = "\"\\\n\u0001")");
  // A field beyond those the converter knows is left unread and does not cause a refusal.
  EXPECT_EQ(rendered("praxon_qz", "select_resolved_v2", 0, x, x, UINT64_MAX, x, StringView("ignored")),
            R"(pool = "x", id = "x", index = 18446744073709551615, hyp = "x")");
  // The version is part of the event's description, so it shows up although no such field was
  // written.
  EXPECT_EQ(rendered("praxon_users", "info_v2", 0, x, x, x, x),
            R"(provider = "x", eventname = "x", version = 2, message = "x", tags = "x")");

  // Numbers take their shortest form, with an exponent for very large or small ones, and a NaN
  // loses its sign.
  const std::pair<double, std::string> kNumbers[] = {{2.5, "2.5"},
                                                     {100000.0, "100000"},
                                                     {1e16, "1e+16"},
                                                     {1e-5, "1e-05"},
                                                     {-std::numeric_limits<double>::quiet_NaN(), "nan"},
                                                     {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [number, text] : kNumbers) {
    EXPECT_EQ(
        rendered("praxon_vkt", "profiler", 0, x, x, x, number, -1),
        R"(class = "x", object = "x", filepath = "x", elapsed_time_ms = )" + text + ", rc = -1, version = 1");
  }
  // The value is written as a float and rendered as one; widened to double it would show digits
  // beyond 0.1.
  EXPECT_EQ(
      rendered("praxon_users", "metric_v1", 0, x, x, x, x, 0.1f, x, x, x),
      R"(provider = "x", category = "x", set = "x", name = "x", value = 0.1, unit = "x", period = "x", tags = "x")");
}

TEST(EventText, RefusesUnknownEventsAndRecordsThatEndEarly) {
  const StringView text = "text";
  // Names are case-sensitive, and the next line shows that an event belongs to one provider.
  EXPECT_EQ(rendered("praxon_qz", "Error_qz", 0, text), "refused");
  EXPECT_EQ(rendered("praxon_users", "error_qz", 0, text), "refused");
  EXPECT_EQ(rendered("praxon_qz", "error_qz", 1, text), "refused");
  // The text is whole here, but only three of the integer's four bytes remain.
  EXPECT_EQ(rendered("praxon_qz", "node_destruction", 1, text, 5), "refused");
}

}  // namespace
}  // namespace QZ
