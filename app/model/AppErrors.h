#pragma once
// Where the application's non-fatal errors go: the crash reporter's recordError (which drops
// them until the kit has started). Tests put a recorder of their own in its place to see what was
// reported.
//
// Threads: any.

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <functional>

using AppErrorRecorder = std::function<void(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo)>;

void recordAppError(const platform::ErrorRef& error, const platform::DictionaryRef& additionalUserInfo = nullptr);
// Nothing: back to the crash reporter.
void setAppErrorRecorder(AppErrorRecorder recorder);
