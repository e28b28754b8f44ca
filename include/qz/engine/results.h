#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>

namespace QZ {

class AnswerHolder;
class Binary;
class Channel;
class Engine;
class HypervisorInterpreter;
class Node;
class NodeImpl;
class StringView;

/// Receives the answers of requests. Derive from it, create it with `new` and hand it to a `Multiplexer`; it
/// deletes itself once no multiplexer holds it and every request sent for it has ended.
///
/// `OnText`, `OnBinary` and `Join` run where the node's own handlers do, never concurrently with them.
class QZ_API Results {
 public:
  explicit Results(Node& node);
  /// For the library's own receivers.
  explicit Results(NodeImpl& node);
  explicit Results(HypervisorInterpreter& hypervisor);
  explicit Results(Engine& engine);

  Results(const Results&) = delete;
  Results& operator=(const Results&) = delete;
  virtual ~Results() = 0;

  virtual ResultCode OnBinary(const Binary& answer, Channel& channel);
  virtual ResultCode OnText(const StringView& answer, Channel& channel);
  /// Called once, after the last answer, also when a peer went away without answering. Not called when
  /// nothing was sent or the node has stopped: work that must always happen belongs in the destructor.
  virtual ResultCode Join();

 private:
  friend class AnswerHolder;
  friend class Multiplexer;
  friend class ResultsRef;

  void AddRef();
  void Release();

  std::unique_ptr<AnswerHolder> holder_;
};

}  // namespace QZ
