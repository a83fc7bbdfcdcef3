// Declarations shared only inside the settings store.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// Serialises reading a settings file against writing one (all documents).
std::mutex& settings_store_lock();

// One key line of a settings file as the log lines see it: "[section] key" and the raw value.
struct SettingsLogEntry {
  char name[128];
  char value[160];
};
std::vector<SettingsLogEntry> settings_log_entries(const char* text);
