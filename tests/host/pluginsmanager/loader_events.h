// A shared list of what probe modules saw, readable after they are unloaded.
#pragma once

#include <string>
#include <vector>

#define LOADER_EVENTS_API __attribute__((visibility("default")))

LOADER_EVENTS_API void RecordLoaderEvent(const std::string& event);
LOADER_EVENTS_API std::vector<std::string> LoaderEvents();
LOADER_EVENTS_API void ClearLoaderEvents();
LOADER_EVENTS_API int CountLoaderEvents(const std::string& event);
