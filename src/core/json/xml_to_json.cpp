/*
 * Converts XML to JSON in one pass, writing output while it consumes the input from the front. An
 * element becomes a member whose value is an object if it has child elements and a string
 * otherwise; attributes are dropped. ConvertElements and ConvertElement call each other once per
 * level, and a failure at any level ends the conversion.
 */
#include "core/json/xml_to_json.h"

#include <optional>

#include <qz/core/json/escape.h>

#include "core/json/jparser.h"

namespace JSON {
namespace {

using QZ::StringView;

class XmlConverter {
 public:
  XmlConverter(StringView xml, QZ::BinaryWriter& out) : rest_(xml), out_(out) {}

  bool ConvertDocument() {
    SkipMisc();
    // Input may end at a null byte instead of its full length. Other leftovers, such as text after
    // the root, make the conversion fail.
    return ConvertElements(1) && (rest_.empty() || rest_.front() == '\0');
  }

 private:
  struct Tag {
    StringView name;
    bool closesItself;
  };

  /// Something to skip. Once its end is found missing it is not searched for again, which would be quadratic.
  struct Aside {
    StringView open;
    StringView close;
    bool closeMissing = false;
  };

  /// Converts a run of sibling elements to an object, or to the empty string when there is none.
  bool ConvertElements(int depth) {
    if (!AtOpeningTag()) {
      WriteString({});
      return true;
    }
    // Counting starts at 1, so 256 nested objects pass, the same limit that JParser sets when it
    // reads the result.
    if (depth > kMaxDepth) return false;
    for (char separator = '{'; AtOpeningTag(); separator = ',') {
      out_.WriteChar(separator);
      if (!ConvertElement(depth)) return false;
      SkipMisc();
    }
    out_.WriteChar('}');
    return true;
  }

  bool ConvertElement(int depth) {
    const auto opening = ReadTag("<");
    if (!opening) return false;
    WriteString(opening->name);
    out_.WriteChar(':');
    if (opening->closesItself) {
      WriteString({});
      return true;
    }

    SkipMisc();
    // An element holds either text or child elements. When both are mixed, the closing tag is not
    // found where it is expected and the conversion fails.
    if (!rest_.starts_with('<')) {
      WriteString(ReadText());
      SkipMisc();
    } else if (!ConvertElements(depth + 1)) {
      return false;
    }
    const auto closing = ReadTag("</");
    // Names are views into the input, so the opening one is still valid after everything in
    // between has been consumed.
    return closing && closing->name == opening->name;
  }

  bool AtOpeningTag() const { return rest_.starts_with('<') && !rest_.StartsWith("</"); }

  std::optional<Tag> ReadTag(StringView start) {
    const std::size_t end = rest_.find('>');
    if (!rest_.StartsWith(start) || end == StringView::npos) return std::nullopt;
    // The subtraction cannot wrap: `start` matched and holds no `>`, so the `>` that was found
    // lies behind it.
    const StringView inside = rest_.Sub(start.size(), end - start.size());
    rest_.RemovePrefix(end + 1);

    // The name ends at the first whitespace or slash, which is how attributes are dropped. With no
    // such byte the whole inside is the name.
    const StringView name = inside.Sub(0, inside.find_first_of(" \t\n\r/"));
    if (name.empty()) return std::nullopt;
    return Tag{name, inside.ends_with('/')};
  }

  StringView ReadText() {
    // Without a further `<` this takes all that remains, and the missing closing tag then fails
    // the element.
    StringView text = rest_.Sub(0, rest_.find('<'));
    rest_.RemovePrefix(text.size());
    while (!text.empty() && isWhitespace(text.back())) text.RemoveSuffix(1);
    return text;
  }

  void SkipMisc() {
    do {
      while (!rest_.empty() && isWhitespace(rest_.front())) rest_.RemovePrefix(1);
    } while (Skip(comment_) || Skip(instruction_));
  }

  bool Skip(Aside& aside) {
    if (aside.closeMissing || !rest_.StartsWith(aside.open)) return false;
    const std::size_t close = rest_.find(aside.close);
    // The remaining input only shrinks from the front, so an end that is missing now cannot turn
    // up later.
    aside.closeMissing = close == StringView::npos;
    if (aside.closeMissing) return false;
    rest_.RemovePrefix(close + aside.close.size());
    return true;
  }

  void WriteString(StringView text) {
    out_.WriteChar('"');
    Escape(text, out_, false);
    out_.WriteChar('"');
  }

  StringView rest_;
  QZ::BinaryWriter& out_;
  Aside comment_{"<!--", "-->"};
  Aside instruction_{"<?", "?>"};
};

}  // namespace

// After a false result `out` may already hold part of the JSON, which the caller must discard.
bool convertXmlToJson(StringView xml, QZ::BinaryWriter& out) {
  return XmlConverter(xml, out).ConvertDocument();
}

}  // namespace JSON
