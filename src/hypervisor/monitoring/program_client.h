#pragma once

#include <string>
#include <string_view>

#include "node/library_node.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Engine;

/// The hypervisor's own node for talking to one outside program, which is a node of a pool. The public
/// members are for the hypervisor's compute thread.
class ProgramClient : public LibraryNode {
 public:
  bool IsConnected() const { return program_.GetStatus() == Status::kConnected; }
  /// Neither connected nor being selected.
  bool IsDisconnected() const { return program_.GetStatus() == Status::kClosed; }

  void SelectProgramNode(std::string_view pool, const Criterion& criterion);
  /// Gives the program back to its pool, which retires it after the reduced time-out.
  void CloseProgramNode() { program_.CloseWithReducedTimeout(); }
  /// False, and nothing is kept, unless the program is connected.
  bool SendToProgram(const JSON::JOStream& message);

  using LibraryNode::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) final;

 protected:
  ProgramClient(std::string name, Engine& hypervisor)
      : LibraryNode(std::move(name)), hypervisor_(hypervisor) {}

  /// On the node's own thread. `text` is the source of `message`.
  virtual void OnProgramMessage(const JSON::JIStream& message, StringView text) = 0;
  /// The hypervisor takes `text` for a message of its own.
  void PostToHypervisor(StringView text) const;

 private:
  Engine& hypervisor_;
  NodeId program_;
};

}  // namespace QZ
