#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/client.h"
#include "engine/login_hold.h"

namespace QZ {

/// A connection that has begun to log in, and what it waits for.
struct Applicant {
  struct Validation {
    std::string keywardUrl;
    std::string serviceUrl;
    /// The peer's "proxyValidate", without its ticket.
    std::string maskedText;
  };

  Client client;
  /// Names the connection in timers and towards the authentication node. Its client id would not do: all
  /// connections that have declared nothing share one, and a declaration changes it.
  ClientId key;
  /// The ticket that is with the authentication node.
  std::optional<Validation> validation{};
  /// The tenants that are being looked up, by the pool of the declaration (empty for a monitoring page).
  std::map<std::string, std::string, std::less<>> lookups{};
  /// What it has said meanwhile.
  LoginHold held{client};
  /// Whether what it said before any ticket has set it a time to show one.
  bool heldDeadline = false;
};

/// The applicants, by connection and by key. An applicant stays where it is until it is removed.
class Applicants {
 public:
  Applicant& FindOrAdd(const Client& client);
  Applicant* Find(const Client& client);
  Applicant* FindByKey(ClientId key);
  void Remove(const Client& client);

 private:
  std::unordered_map<Client, Applicant> byClient_;
  std::unordered_map<ClientId, Applicant*> byKey_;
  uint64_t added_ = 0;
};

}  // namespace QZ
