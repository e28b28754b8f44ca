#pragma once

/// The JSON reader, writer and visitor together.

#include <qz/core/json/escape.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/core/json/jvisitor.h>
