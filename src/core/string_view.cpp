#include <ostream>

#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

ZRTUnicodeString StringView::ToUnicode() const { return ZRTUnicodeString(*this); }

std::ostream& StringView::WriteTo(std::ostream& out) const {
  return empty() ? out : out.write(data(), static_cast<std::streamsize>(size()));
}

}  // namespace QZ
