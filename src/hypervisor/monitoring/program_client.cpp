#include "hypervisor/monitoring/program_client.h"

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "engine/engine.h"

namespace QZ {

void ProgramClient::SelectProgramNode(std::string_view pool, const Criterion& criterion) {
  if (NodePool handle; succeeded(Connect(pool, handle))) handle.Select(program_, criterion);
}

bool ProgramClient::SendToProgram(const JSON::JOStream& message) {
  return IsConnected() && succeeded(SendText(program_, message.ToMessage()));
}

ResultCode ProgramClient::OnText(const StringView& text, Channel& channel) {
  // What a program says is believed, so a web page must not get to say it.
  JSON::JIStream message;
  if (channel.IsWebSocket() || !message.ParseView(text)) return kNothingDone;
  OnProgramMessage(message, text);
  return kOk;
}

void ProgramClient::PostToHypervisor(StringView text) const { hypervisor_.PostText(text); }

}  // namespace QZ
