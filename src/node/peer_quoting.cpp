/*
 * Escapes and shortens text from a peer before errors quote it.
 */
#include "node/peer_quoting.h"

#include "core/printable.h"

namespace QZ {

std::string quotePeerValue(std::string_view value) {
  return printableExcerpt(value, kMaxQuotedPeerValueBytes);
}

}  // namespace QZ
