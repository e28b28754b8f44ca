#pragma once

#include <stdexcept>
#include <string>

#include <qz/core/json/jistream.h>

namespace QZ::Testing {

/// Throws unless `text` is a JSON object.
inline JSON::JIStream parseJson(const std::string& text) {
  JSON::JIStream object;
  if (!object.Parse(StringView(text))) throw std::invalid_argument("Not a JSON object: " + text);
  return object;
}

}  // namespace QZ::Testing
