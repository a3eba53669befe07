#pragma once
// The signal and list library's resource bundle, "Lumeq.bundle", wherever the program carries it
// (its resources, a framework, another resource bundle); the main bundle when it carries none.
// Located on the first call and kept for the process.
//
// Threads: any.

#include "platform/foundation/bundle.h"

namespace LQ {

platform::BundleRef LumeqBundle();

} // namespace LQ
