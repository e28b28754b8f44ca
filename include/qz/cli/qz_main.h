#pragma once

#include <qz/core/export.h>

/// The main function of `QZHypervisor`: runs the command that the arguments name and returns its exit code.
/// It may redirect the standard streams and ends the process's log, so it is called once.
extern "C" QZ_API int qzMain(int argc, char** argv);
