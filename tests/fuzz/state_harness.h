// The quick-state target's game, shared with its seeds: a guest space with a
// small map of its own, the kernel and services, no guest thread, and marked
// bytes in memory a load would overwrite or zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmfuzz {

// Sets the game up once; the same state in every process that calls it.
void state_harness_init();
// A quick save of the game as it is now: the file's bytes.
std::vector<uint8_t> state_harness_save();
// The save as a file with a stored body whose memory section holds only the
// marked memory, or nothing (a load then zeroes the game's memory): small,
// and loading the first brings the game back as it was after the set-up.
std::vector<uint8_t> state_harness_stored(const std::vector<uint8_t>& file, bool marked_memory);
// Every section but the memory one, as a save writes them, the clock's
// values zeroed; and the marked memory. Equal before and after means that
// nothing a load changes has changed.
std::vector<uint8_t> state_harness_snapshot();
// The status text the last load left, taken.
std::string state_harness_status();

}  // namespace qmfuzz
