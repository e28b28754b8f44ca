#pragma once

#include "engine/client.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class ConnectionInfos;

/// Lends a client the identity of the user on whose behalf it asks, until the scope ends.
/// A WebSocket client, or one that has an identity already, stays as it is.
class OnBehalfScope {
 public:
  /// Takes the identity from the "onBehalf" of `request`, if it has one.
  OnBehalfScope(const Client& client, const JSON::JIStream& request);
  /// Takes a copy of `identity`, which may be null.
  OnBehalfScope(const Client& client, const ConnectionInfos* identity);
  ~OnBehalfScope();

  OnBehalfScope(const OnBehalfScope&) = delete;
  OnBehalfScope& operator=(const OnBehalfScope&) = delete;

 private:
  bool MayBorrow() const;

  Client client_;
  bool lent_ = false;
};

}  // namespace QZ
