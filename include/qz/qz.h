#pragma once

// Everything that QZ offers.

#include <qz/core/binary.h>
#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/clock.h>
#include <qz/core/concurrent_queue.h>
#include <qz/core/cuid.h>
#include <qz/core/environment.h>
#include <qz/core/export.h>
#include <qz/core/file_io.h>
#include <qz/core/json/escape.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/core/json/json.h>
#include <qz/core/json/jvisitor.h>
#include <qz/core/message.h>
#include <qz/core/node_uid.h>
#include <qz/core/random.h>
#include <qz/core/ref.h>
#include <qz/core/result_code.h>
#include <qz/core/semaphore.h>
#include <qz/core/string_view.h>
#include <qz/core/typed_binary.h>
#include <qz/core/unicode_string.h>
#include <qz/system/cpu.h>
#include <qz/system/file_mapping.h>
#include <qz/system/files.h>
#include <qz/system/library.h>
#include <qz/system/match.h>
#include <qz/system/process_sync.h>
#include <qz/system/task.h>
