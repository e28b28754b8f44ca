#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "engine/client.h"

namespace JSON {
class JIStream;
}

namespace QZ {

/// The first member of a stranger's "createNode" that is longer than `StrangerBounds` lets a stranger
/// declare, in words for the peer and the operator: its pool name and identifier, the names of its host, pod,
/// user and tenant, and the URLs of the listeners that it lists. Empty when none is. The name of a pool that
/// the settings configure is never too long.
std::string findOverlongMember(const JSON::JIStream& declaration, bool poolIsConfigured);
/// The same for a listener that a stranger declares.
std::string findOverlongListenerMember(const JSON::JIStream& listener);

/// Counts what the nodes that strangers declare make the hypervisor hold, by their source address and in all,
/// and refuses a declaration that would take either past `StrangerBounds`: each counts for the text that it
/// was declared with, for its listener's URL and for the vertex itself, until its connection goes or logs in.
/// Compute thread only.
class StrangerDeclarations {
 public:
  /// Why a declaration of `bytes` from `client` finds no room, in words for the peer and the operator; empty
  /// when it finds some, and it then counts from now on. A client counts for one declaration at most.
  std::string Admit(const Client& client, std::size_t bytes);
  /// Counts `bytes` for the URL of the client's listener in place of the one before; false, and nothing
  /// changed, when that would take its address or all strangers past their bounds. True for a client that is
  /// not counted.
  bool HoldUrl(const Client& client, std::size_t bytes);
  /// The client no longer counts.
  void Release(const Client& client);

 private:
  struct Holding {
    std::string source;
    std::size_t declared = 0;
    std::size_t url = 0;
  };

  std::size_t GetHeldFrom(const std::string& source) const;
  /// Why `more` bytes from `source` find no room; empty when they do.
  std::string DescribeRefusal(const std::string& source, std::size_t more) const;
  void Count(const std::string& source, std::size_t bytes);
  void Uncount(const std::string& source, std::size_t bytes);

  std::unordered_map<Client, Holding> holdings_;
  std::unordered_map<std::string, std::size_t> bySource_;
  std::size_t total_ = 0;
};

}  // namespace QZ
