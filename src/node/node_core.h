#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <qz/core/result_code.h>
#include <qz/node/node_settings.h>

#include "engine/engine.h"

namespace QZ {

class ContextImpl;
class Node;
class MonitorRecorder;

/// Whether only the library may give a node or a pool this name.
inline bool isReservedName(std::string_view name) { return name.empty() || name.starts_with("qz."); }

/// What every part of a node's runtime stands on: who the node is, its engine and its context. Thread-safe,
/// except for the three setters that precede the start.
class NodeCore {
 public:
  NodeCore(std::string name, const NodeSettings& settings, bool holdHypervisorMessages);

  const std::string& GetName() const { return name_; }
  const NodeSettings::Values& GetSettings() const { return settings_; }
  Engine& GetEngine() const { return *engine_; }
  const NodeUid& GetUid() const { return engine_->GetUid(); }
  bool IsStopped() const { return engine_->IsStopped(); }
  /// False for the nodes that carry the log, whose failures must not feed it.
  bool LogsErrors() const { return !name_.starts_with("qz.local.logger"); }

  /// How handlers know `peer`, and back again; an empty record when it has gone or is another node's.
  ChannelId GetChannelId(const Client& peer) const {
    return {engine_.get(), peer.GetId(), peer.GetChannelUid()};
  }
  Client FindPeer(const ChannelId& channel) const;

  /// The hypervisor may change it.
  std::string GetIdentifier() const;
  void SetIdentifier(std::string identifier);

  /// The object whose handlers are called; null for a runtime that was started bare.
  Node* GetNode() const { return node_; }
  void SetNode(Node& node) { node_ = &node; }

  /// Null until the first attempt to start.
  ContextImpl* GetContext() const { return context_.load(); }
  void SetContext(ContextImpl& context);
  /// True unless the node's context is known to have none.
  bool ExpectsHypervisor() const;
  bool IsStarted() const { return started_; }
  void MarkStarted() { started_ = true; }

  void SetRecorder(std::shared_ptr<MonitorRecorder> recorder);
  /// Both do nothing for a node without a recorder.
  void StartMonitoring() const;
  void Monitor(std::string_view event, ResultCode result) const;

 private:
  const std::string name_;
  const NodeSettings::Values settings_;
  std::shared_ptr<ContextImpl> contextOwner_;
  const std::shared_ptr<Engine> engine_;
  std::shared_ptr<MonitorRecorder> recorder_;
  Node* node_ = nullptr;
  std::atomic<ContextImpl*> context_ = nullptr;
  std::atomic<bool> started_ = false;

  mutable std::mutex identifierMutex_;
  std::string identifier_;
};

}  // namespace QZ
