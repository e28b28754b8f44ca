#pragma once

#include <qz/core/binary_writer.h>
#include <qz/core/json/jvisitor.h>

namespace JSON {

/// Writes the indented form of the object that `JIStream::ApplyRaw` walks: the opening brace when it is made,
/// and the closing one when it goes.
class PrettyWriter final : public JVisitor {
 public:
  /// `indent` is the column of the closing brace.
  PrettyWriter(QZ::BinaryWriter& out, int indent);
  ~PrettyWriter() override;

  static void WriteObject(const JIStream& object, QZ::BinaryWriter& out, int indent);

  using JVisitor::Visit;
  bool Visit(const QZ::StringView& name, const QZ::StringView& value) override;
  bool Visit(const QZ::StringView& name, const JIStream& value) override;
  bool Visit(const QZ::StringView& name, const std::vector<QZ::StringView>& values) override;
  bool Visit(const QZ::StringView& name, const std::vector<JIStream>& values) override;

 private:
  template <class Value>
  bool WriteMember(QZ::StringView name, const Value& value);
  void WriteValue(QZ::StringView raw, int indent);
  void WriteValue(const JIStream& object, int indent);
  template <class Element>
  void WriteValue(const std::vector<Element>& elements, int indent);
  void StartLine(int indent);

  QZ::BinaryWriter& out_;
  const int indent_;
  bool empty_ = true;
};

}  // namespace JSON
