// Declarations shared only inside the settings store.
#pragma once

#include <mutex>

// Serialises reading a settings file against writing one (all documents).
std::mutex& settings_store_lock();
