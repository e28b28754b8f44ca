/*
 * Turns the lines of a script into steps to play, and makes new scripts out of old ones. Both ways
 * start by splitting the text into views, and the steps keep such views, so the script must
 * outlive them. Forbidden words are filtered only while parsing: a mutation may produce one, and
 * its line is then dropped when the script is played. All chance comes from the caller's
 * generator, so the same seed and script give the same result.
 */
#include "script.h"

#include <algorithm>
#include <array>

#include <qz/core/json/json.h>

namespace QZ::Fuzz {
namespace {

constexpr size_t kPrefixSize = 2;
constexpr unsigned kLowBits = 15;
constexpr unsigned kFlagBit = 0x40;
constexpr unsigned kRawBit = 0x80;

/// An escape could spell any of the others.
constexpr std::array kForbidden{"\\u",      "\"pid\"",         "checkProcess",   "killProcesses",
                                "execute",  "addProvisioning", "launcher",       "executable",
                                "\"seed\"", "\"shm\"",         "\"certificate\""};

// Spliced in as raw JSON text, so each entry must be a complete JSON value, quotes included.
constexpr std::array kOddValues{"0",
                                "1",
                                "2",
                                "3",
                                "4",
                                "-1",
                                "-2",
                                "255",
                                "[]",
                                "[{}]",
                                "{}",
                                "\"\"",
                                "[\"\"]",
                                "2147483647",
                                "-2147483648",
                                "4294967295",
                                "null",
                                "true",
                                "false",
                                "1e308",
                                "-1e308",
                                "0.001",
                                "18446744073709551615"};

std::vector<std::string_view> linesOf(std::string_view script) {
  std::vector<std::string_view> lines;
  for (size_t start = 0, end = 0; start < script.size(); start = end + 1) {
    end = std::min(script.find('\n', start), script.size());
    // A line with only its prefix is kept and has an empty text; a shorter one is dropped. So
    // callers may read the first two characters unchecked.
    if (end - start >= kPrefixSize) lines.push_back(script.substr(start, end - start));
  }
  return lines;
}

JSON::JIStream messageOf(std::string_view line) {
  JSON::JIStream message;
  message.ParseView(line.substr(kPrefixSize));
  return message;
}

template <class Range>
auto pick(const Range& range, std::minstd_rand& random) {
  // The range must not be empty, or the modulo divides by zero.
  return range[random() % range.size()];
}

/// Drops a member, gives it an odd value, or takes one over from `donor`; at any depth.
std::string mutateObject(JSON::JIStream object, const JSON::JIStream& donor, std::minstd_rand& random) {
  // Keeps pick from an empty range. An empty object is replaced by the whole donor.
  if (object.Empty() || donor.Empty()) return JSON::JOStream(donor).ToString();
  const StringView name = pick(object.GetMembers(), random).name;
  const JSON::JIStream::Member gift = pick(donor.GetMembers(), random);
  JSON::JOStream changed(object);
  // A member that holds a non-empty object is entered three times in four; otherwise it is changed
  // as a whole below.
  if (const JSON::JIStream nested = object.ReadObject(name); !nested.Empty() && random() % 4 != 0)
    return changed.AddRawObject(name, mutateObject(nested, donor, random)).ToString();

  switch (random() % 4) {
    case 0:
      object.Delete(name);
      return JSON::JOStream(object).ToString();
    case 1:
      // The gift comes in under its own name, so `name` itself may stay as it was.
      return changed.AddRawObject(gift.name, gift.value).ToString();
    default:
      return changed.AddRawObject(name, pick(kOddValues, random)).ToString();
  }
}

}  // namespace

std::vector<Step> parseScript(std::string_view script, size_t senderCount) {
  std::vector<Step> steps;
  for (const std::string_view line : linesOf(script)) {
    if (std::ranges::any_of(kForbidden, [&](const char* word) { return line.find(word) != line.npos; }))
      continue;
    // With four senders, "A3{}" gives 0x41 & 15 = 1, so sender 1, and bit 0x40 makes it reconnect;
    // '3' is 0x33, so type 3, neither compressed nor raw. `senderCount` must not be zero.
    steps.push_back({.sender = (line[0] & kLowBits) % senderCount,
                     .type = static_cast<HeaderType>(line[1] & kLowBits),
                     .text = line.substr(kPrefixSize),
                     .reconnects = (line[0] & kFlagBit) != 0,
                     .compressed = (line[1] & kFlagBit) != 0,
                     .raw = (line[1] & kRawBit) != 0});
  }
  return steps;
}

std::string mutateScript(std::string_view script, std::minstd_rand& random) {
  std::vector<std::string_view> lines = linesOf(script);
  if (lines.empty()) return {};
  const std::string_view donor = pick(lines, random);
  std::string_view& line = lines[random() % lines.size()];
  std::string changed;
  if (random() % 4 == 0) {
    // Keeps the line and puts the donor's type and text after it, under the sender character of a
    // random line, so a message may change its speaker.
    changed.append(line).append("\n").append(pick(lines, random).substr(0, 1)).append(donor.substr(1));
  } else {
    changed.append(line.substr(0, kPrefixSize))
        .append(mutateObject(messageOf(line), messageOf(donor), random));
  }
  // The view now points into `changed`, which must therefore live until the lines are joined.
  line = changed;

  std::string mutated;
  for (const std::string_view each : lines) mutated.append(each).append("\n");
  return mutated;
}

}  // namespace QZ::Fuzz
