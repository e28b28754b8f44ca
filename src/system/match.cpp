#include <qz/system/match.h>

#include "core/ascii.h"

namespace QZ {
namespace {

const char* skipCharacter(const char* text) {
  do {
    ++text;
  } while ((static_cast<unsigned char>(*text) & 0xC0) == 0x80);
  return text;
}

}  // namespace

bool match(const char* pattern, const char* text) {
  if (!pattern || !text) return false;

  // On a mismatch only the latest star has to take one more character, so no pattern takes exponential time.
  const char* afterStar = nullptr;
  const char* starEnd = nullptr;
  while (*text) {
    if (*pattern == '*') {
      afterStar = ++pattern;
      starEnd = text;
    } else if (*pattern == '?') {
      ++pattern;
      text = skipCharacter(text);
    } else if (toUpperAscii(*pattern) == toUpperAscii(*text)) {
      ++pattern;
      ++text;
    } else if (afterStar) {
      pattern = afterStar;
      text = starEnd = skipCharacter(starEnd);
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace QZ
