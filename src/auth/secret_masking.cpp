#include "auth/secret_masking.h"

#include <algorithm>

namespace QZ {
namespace {

/// The position of the quote that ends the string whose content starts at `position`, or the end of the text.
std::size_t endOfString(std::string_view text, std::size_t position) {
  while (position < text.size() && text[position] != '"') position += text[position] == '\\' ? 2 : 1;
  return std::min(position, text.size());
}

std::string maskMember(std::string_view text, std::string_view quotedName) {
  std::string masked;
  for (std::size_t name = 0; (name = text.find(quotedName)) != std::string_view::npos;) {
    const std::size_t afterName = name + quotedName.size();
    const std::size_t quote = text.find_first_not_of(": \t\r\n", afterName);
    const bool isSecret = quote != std::string_view::npos && text[quote] == '"';
    masked += text.substr(0, isSecret ? quote + 1 : afterName);
    if (isSecret) masked += "**";
    text.remove_prefix(isSecret ? endOfString(text, quote + 1) : afterName);
  }
  return masked += text;
}

}  // namespace

std::string maskSecrets(std::string_view text) {
  return maskMember(maskMember(text, R"("serviceTicket")"), R"("key")");
}

}  // namespace QZ
