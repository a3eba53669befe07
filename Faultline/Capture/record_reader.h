#pragma once
// Reading record files back: the file is split into lines as bytes and each line is parsed on its
// own with the foundation's JSON reader (exact 64-bit integers), so a line cut by a crash (or a
// damaged one) is skipped and the rest is kept.
//
// Threads: plain functions.

#include "platform/foundation/value.h"

#include <functional>
#include <string_view>

// The lines of a record file as parsed JSON objects, in file order; nil when the file cannot be
// read (it is then deleted when asked to). `filter` may replace each object; nil drops it.
platform::Value FLTFileReadSections(const char* path, bool deleteOnFailure,
    const std::function<platform::Value(const platform::Value&)>& filter = {});

// The same over the bytes of a whole file.
platform::Value FLTFileParseSections(std::string_view contents,
    const std::function<platform::Value(const platform::Value&)>& filter = {});

