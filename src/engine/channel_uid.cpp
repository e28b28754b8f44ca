/*
 * Names a channel by the node that initiated it and a number, and converts that pair to and from
 * text. The text is always rebuilt from the parsed parts, so it agrees with what the comparisons
 * use.
 */
#include <atomic>
#include <charconv>
#include <utility>

#include <qz/engine/channel_uid.h>

#include "engine/unique_number.h"

namespace QZ {
namespace {

constexpr std::size_t kNumberOffset = Cuid::kLength + 1;
constexpr std::size_t kMaxTextLength = 36;

}  // namespace

std::int32_t nextUniqueNumber() {
  // Shared by the whole process; the first call returns 1.
  static std::atomic<std::int32_t> last = 0;
  return ++last;
}

const ChannelUid ChannelUid::undefined;

ChannelUid::ChannelUid(NodeUid initiator, std::int32_t number)
    : initiator_(std::move(initiator)), number_(number), text_(ToString()) {}

ChannelUid::ChannelUid(const NodeUid& initiator, generate) : ChannelUid(initiator, nextUniqueNumber()) {}

ChannelUid::ChannelUid(const StringView& text) {
  if (text.size() >= Cuid::kLength && text.size() <= kMaxTextLength) {
    initiator_ = NodeUid::FromText(text.Sub(0, Cuid::kLength));
    const StringView digits = text.Sub(kNumberOffset);
    // Digits such as `007` parse to 7, and the text then ends in `/7`.
    std::from_chars(digits.data(), digits.data() + digits.size(), number_);  // A failure leaves it as it is.
  }
  text_ = ToString();
}

StringView ChannelUid::GetStringView() const { return text_; }

std::string ChannelUid::ToString() const {
  return initiator_.GetStringView().ToString() + '/' + std::to_string(number_);
}

bool ChannelUid::operator==(const ChannelUid& other) const {
  return number_ == other.number_ && initiator_ == other.initiator_;
}

bool ChannelUid::operator<(const ChannelUid& other) const {
  // Numbers compare by value, so 9 precedes 10, which text order would reverse.
  return initiator_ == other.initiator_ ? number_ < other.number_ : initiator_ < other.initiator_;
}

}  // namespace QZ
