#pragma once

#include <mutex>
#include <string>

#include <qz/core/json/jistream.h>
#include <qz/node/node_settings.h>

namespace QZ {

class ConnectionInfos;
class ErrorPublisher;

/// The CAS user and the tenant that a node serves. Each starts as the settings say, and may be fixed later by
/// the hypervisor or by the first peer admitted; once set it never changes. Thread-safe.
class Audience {
 public:
  struct Limits {
    std::string casUser;
    std::string tenant;
    bool limitToCASUser = false;
    bool limitToTenant = false;
  };

  Audience(const NodeSettings::Values& settings, const ErrorPublisher& errors);

  Limits GetLimits() const;
  /// Takes the limits that come with the hypervisor's "listen?", and publishes those that contradict ours.
  void Narrow(const JSON::JIStream& request);
  /// Whether the node may serve `identity`. A refusal is published.
  bool CheckUserAndTenant(const ConnectionInfos& identity);

 private:
  /// These run under the lock, and return the error to publish after it; empty for none.
  std::string NarrowUser(const JSON::JIStream& request);
  std::string NarrowTenant(const JSON::JIStream& request);
  std::string Admit(const ConnectionInfos& identity);

  const ErrorPublisher& errors_;
  mutable std::mutex mutex_;
  Limits limits_;
};

}  // namespace QZ
