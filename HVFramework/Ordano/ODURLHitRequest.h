#pragma once
// The URL-hit task's request, kept apart from the task: the URL loader's error header and the
// foundation's error header both declare the URL error domain, so one translation unit cannot
// include both.

#include <string>

// Sends a plain GET for the URL and returns when it has ended, whatever the outcome.
void ODURLHitPerformGet(const std::string& url);
