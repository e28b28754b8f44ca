/*
 * Writes an object with one member or array element per line, indented by two columns a level. The
 * constructor writes the opening brace, each visit adds a member, and the destructor closes the
 * object, so a writer's lifetime spans exactly its object. Nested objects get a writer of their
 * own through WriteObject.
 */
#include "core/json/pretty_writer.h"

#include <qz/core/json/escape.h>

namespace JSON {

using QZ::StringView;

namespace {
constexpr int kIndentStep = 2;
}

PrettyWriter::PrettyWriter(QZ::BinaryWriter& out, int indent) : out_(out), indent_(indent) {
  out_.WriteChar('{');
}

PrettyWriter::~PrettyWriter() {
  // An object without members stays on one line as `{}`.
  if (!empty_) StartLine(indent_);
  out_.WriteChar('}');
}

void PrettyWriter::WriteObject(const JIStream& object, QZ::BinaryWriter& out, int indent) {
  // The closing brace is written when this local goes, before the caller can add a comma or a new
  // line.
  PrettyWriter writer(out, indent);
  object.ApplyRaw(writer);
}

bool PrettyWriter::Visit(const StringView& name, const StringView& value) { return WriteMember(name, value); }

bool PrettyWriter::Visit(const StringView& name, const JIStream& value) { return WriteMember(name, value); }

bool PrettyWriter::Visit(const StringView& name, const std::vector<StringView>& values) {
  return WriteMember(name, values);
}

bool PrettyWriter::Visit(const StringView& name, const std::vector<JIStream>& values) {
  return WriteMember(name, values);
}

template <class Value>
bool PrettyWriter::WriteMember(StringView name, const Value& value) {
  if (!std::exchange(empty_, false)) out_.WriteChar(',');
  StartLine(indent_ + kIndentStep);
  out_.WriteChar('"');
  Escape(name, out_, false);
  out_.WriteBuffer("\": ");
  // The value gets the column of its own line. For `{"a":[1]}` at indent 0, the name stands at
  // column 2, the 1 at column 4 and the closing bracket at column 2 again.
  WriteValue(value, indent_ + kIndentStep);
  return true;
}

// No quotes are added here, unlike for names.
void PrettyWriter::WriteValue(StringView raw, int /*indent*/) { Escape(raw, out_, true); }

void PrettyWriter::WriteValue(const JIStream& object, int indent) { WriteObject(object, out_, indent); }

template <class Element>
void PrettyWriter::WriteValue(const std::vector<Element>& elements, int indent) {
  out_.WriteChar('[');
  for (const Element& element : elements) {
    if (&element != elements.data()) out_.WriteChar(',');
    StartLine(indent + kIndentStep);
    WriteValue(element, indent + kIndentStep);
  }
  if (!elements.empty()) StartLine(indent);
  out_.WriteChar(']');
}

void PrettyWriter::StartLine(int indent) {
  out_.WriteChar('\n');
  for (int column = 0; column < indent; ++column) out_.WriteChar(' ');
}

}  // namespace JSON
