#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <concepts>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/recording_node.h"

namespace QZ::Testing {

inline NodeSettings listeningOn(ConnectionType type) {
  return NodeSettings().SetConnectionType(type).SetOnlyLocal();
}

/// A context, its errors, and a launcher that a test may destroy early.
class Site {
 public:
  explicit Site(Context given = *PrivateServices::CreateNoHypervisorContext()) : context(std::move(given)) {}

  template <std::derived_from<Node> SomeNode>
  SomeNode& Launch(SomeNode* node) {
    if (!launcher->Launch(*node)) throw std::runtime_error(testing::PrintToString(errors.Lines()));
    return *node;
  }
  RecordingNode& Launch(StringView name, const NodeSettings& settings = {}) {
    return Launch(new RecordingNode(name, settings));
  }

  Context context;
  const Journal errors = recordErrors(context);
  std::optional<NodesLauncher> launcher{std::in_place, context};
};

/// An id whose status callback writes "<status> <pool>" into `changes`.
inline NodeId watchedId(const Journal& changes) {
  NodeId id;
  id.OnStatusChange([changes](const NodeId& changed, const StringView& pool) {
    changes.Add((changed.GetStatus() == Status::kConnected ? "connected " : "closed ") + pool.ToString());
  });
  return id;
}

inline NodeId connect(Node& client, const std::string& url, NodeId id = {}) {
  EXPECT_EQ(PrivateServices::ConnectNode(client, url, id), kOk);
  return id;
}

inline NodeId connect(Node& client, const Node& server, ConnectionType type = ConnectionType::kInProcess) {
  return connect(client, PrivateServices::GetUrl(server, type));
}

/// Keeps requests open, by keeping their channels.
class HeldRequests {
 public:
  void Hold(const Channel& channel) {
    const std::lock_guard lock(mutex_);
    channels_.push_back(channel);
  }
  /// Waits for the oldest.
  Channel Take() {
    Channel taken;
    EXPECT_TRUE(waitUntil([&] {
      const std::lock_guard lock(mutex_);
      if (channels_.empty()) return false;
      taken = channels_.front();
      channels_.erase(channels_.begin());
      return true;
    }));
    return taken;
  }
  RecordingNode* NewNode(StringView name, const NodeSettings& settings = {}) {
    auto* node = new RecordingNode(name, settings);
    node->onMessage = [this](const Message&, Channel& channel) { Hold(channel); };
    return node;
  }

 private:
  std::mutex mutex_;
  std::vector<Channel> channels_;
};

}  // namespace QZ::Testing
