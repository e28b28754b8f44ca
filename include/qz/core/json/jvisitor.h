#pragma once

#include <vector>

#include <qz/core/export.h>
#include <qz/core/json/jistream.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace JSON {

/// Receives the members of an object from `JIStream::Apply` or `JIStream::ApplyRaw`. A visit returns true to
/// go on and false to stop.
///
/// The walks call the `QZ::StringView` forms, which by default convert their arguments and call the
/// `ZRTUnicodeString` forms: override either. Views are valid while the visited object is.
class QZ_API JVisitor {
 public:
  /// `answer` is the result of every visit that is not overridden.
  explicit JVisitor(bool answer = true) noexcept : answer_(answer) {}
  virtual ~JVisitor() = 0;

  virtual bool VisitNullValue(const ZRTUnicodeString& name);
  virtual bool VisitNullValue(const QZ::StringView& name);

  virtual bool Visit(const ZRTUnicodeString& name, const std::vector<double>& values);
  virtual bool Visit(const ZRTUnicodeString& name, const std::vector<JIStream>& values);
  virtual bool Visit(const ZRTUnicodeString& name, const std::vector<bool>& values);
  virtual bool Visit(const ZRTUnicodeString& name, const std::vector<ZRTUnicodeString>& values);
  virtual bool Visit(const ZRTUnicodeString& name, double value);
  virtual bool Visit(const ZRTUnicodeString& name, const JIStream& value);
  virtual bool Visit(const ZRTUnicodeString& name, bool value);
  virtual bool Visit(const ZRTUnicodeString& name, const ZRTUnicodeString& value);

  virtual bool Visit(const QZ::StringView& name, const std::vector<double>& values);
  virtual bool Visit(const QZ::StringView& name, const std::vector<JIStream>& values);
  virtual bool Visit(const QZ::StringView& name, const std::vector<bool>& values);
  virtual bool Visit(const QZ::StringView& name, const std::vector<QZ::StringView>& values);
  virtual bool Visit(const QZ::StringView& name, double value);
  virtual bool Visit(const QZ::StringView& name, const JIStream& value);
  virtual bool Visit(const QZ::StringView& name, bool value);
  virtual bool Visit(const QZ::StringView& name, const QZ::StringView& value);

  /// Called after the last member; its answer is the result of the walk. True by default.
  virtual bool EndOfFile();

 private:
  bool answer_;
};

}  // namespace JSON
