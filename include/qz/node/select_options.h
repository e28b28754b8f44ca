#pragma once

#include <qz/auth/channel_infos.h>
#include <qz/log/trace_context.h>
#include <qz/node/criterion.h>

namespace QZ {

/// All that can be said about one selection.
struct SelectOptions {
  Criterion criterion{};
  /// The user on whose behalf the node is selected; `none` when it is for the selecting node itself.
  ChannelInfos channelInfos = ChannelInfos::none;
  TraceContext traceContext = TraceContext::none;
};

}  // namespace QZ
