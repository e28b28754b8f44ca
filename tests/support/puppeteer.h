#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/node/context.h>
#include <qz/node/nodes_launcher.h>

#include "support/json_text.h"
#include "support/recording_node.h"
#include "support/wait.h"

namespace QZ::Testing {

/// Hears what the stand-in elastic-scalability program (the test program `VEVeduvavAriredazivo`) hears, and
/// speaks through it. Each program that the hypervisor of `context` launches first sends "started", with its
/// pool, its arguments and the port of its hypervisor.
class Puppeteer {
 public:
  explicit Puppeteer(const Context& context) : launcher_(context) {
    node_.onMessage = [this](const Message&, Channel& channel) {
      const std::lock_guard lock(mutex_);
      program_ = channel;
    };
    launcher_.Launch(node_);
  }

  size_t Count(const std::string& name) const { return All(name).size(); }

  /// The next message of that name; throws when none comes.
  JSON::JIStream Take(const std::string& name) {
    const size_t index = taken_[name]++;
    if (!waitUntil([&] { return Count(name) > index; })) throw std::runtime_error("no " + name);
    return All(name)[index];
  }

  /// How many programs have gone since the start.
  size_t Ended() const { return node_.events.Lines("OnNodeDisconnect").size(); }

  void Say(const std::string& text) {
    const std::lock_guard lock(mutex_);
    program_.AnswerText(text);
  }

 private:
  std::vector<JSON::JIStream> All(const std::string& name) const {
    std::vector<JSON::JIStream> messages;
    for (const std::string& text : node_.Texts()) {
      if (JSON::JIStream message = parseJson(text); message.ReadStringView("_") == name)
        messages.push_back(message);
    }
    return messages;
  }

  std::map<std::string, size_t> taken_;
  std::mutex mutex_;
  Channel program_;
  RecordingNode& node_ = *new RecordingNode("puppeteer");
  NodesLauncher launcher_;
};

}  // namespace QZ::Testing
