#pragma once

/// Marks what libqz.so exports; everything else in the library is hidden.
#define QZ_API __attribute__((visibility("default")))
