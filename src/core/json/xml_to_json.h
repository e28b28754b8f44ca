#pragma once

#include <qz/core/binary_writer.h>
#include <qz/core/string_view.h>

namespace JSON {

/// Appends the JSON form of a simple XML document to `out`: an element with children becomes an object, any
/// other its trimmed text, undecoded. Attributes, comments and processing instructions are dropped.
/// False for malformed XML, mixed content or excessive depth; what was appended then means nothing.
bool convertXmlToJson(QZ::StringView xml, QZ::BinaryWriter& out);

}  // namespace JSON
