#include <qz/core/message.h>

namespace QZ {

Binary makeTextBinary(StringView text) {
  Binary bytes = Binary::Copy(text);
  bytes.SetText();
  return bytes;
}

ZRTUnicodeString Message::AsString() const { return BinarySlice(*this).View().ToUnicode(); }

}  // namespace QZ
