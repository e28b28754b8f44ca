#include <algorithm>

#include <qz/core/cuid.h>
#include <qz/log/trace_id.h>

namespace QZ {

constinit const TraceId TraceId::empty;

TraceId::TraceId(Generate) : TraceId(Cuid(Cuid::generate).GetStringView()) {}

TraceId::TraceId(StringView text) {
  auto padded = std::make_shared<Text>();
  std::copy_n(text.Data(), std::min<std::size_t>(text.Size(), kSize - 1), padded->begin());
  text_ = std::move(padded);
}

const char* TraceId::data() const {
  static constexpr Text kEmpty{};
  return (text_ ? *text_ : kEmpty).data();
}

StringView TraceId::GetStringView() const { return StringView(data(), kSize - 1); }

bool TraceId::operator==(const TraceId& other) const { return GetStringView() == other.GetStringView(); }

}  // namespace QZ
