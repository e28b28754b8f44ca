#pragma once

#include <string>
#include <string_view>

#include <qz/core/string_view.h>

namespace QZ {

/// Write to standard output in one piece and without delay. An output that cannot be written is no error.
void print(std::string_view text);
void printLine(std::string_view line);
/// The same on standard error, which `-q` leaves open: for the cause of a failure that prints nothing else.
void printErrorLine(std::string_view line);

/// An error callback that prints each report as one line.
void printAnswer(const StringView& prefix, const StringView& message);

/// Appends standard output and error to a file from now on. False, with a message, when it cannot be opened.
bool redirectOutput(const std::string& path);

/// Discards standard output from now on.
void silenceOutput();

}  // namespace QZ
