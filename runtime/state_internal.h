// Quick save states and the memory tools: pieces shared with their tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/runtime.h"

constexpr size_t STATE_HEADER_SIZE = 32;

// The file path for a settings path ("" for none); 0, or -1 when it does
// not fit in 1100 bytes.
int state_path_for(const char* settings_path, char out[1100]);
// Adds [address, address + length) minus the game code's text range and what
// the ranges already in `out` hold.
void state_add_memory_range(StateRange* out, int* count, uint32_t address, uint32_t length);
// The check pass over a whole state file held in memory, as the quick load
// runs it on the file it reads: null when the file would be applied, else
// the status text of its refusal. Nothing of the game changes.
const char* state_check_file(const uint8_t* file, size_t size);
// The check pass, then the load pass that stops the game and applies the
// file; the outcome is the status text.
void state_load_file(const uint8_t* file, size_t size);
// The largest body a state of this game can have, from the guest memory it
// can map (known now) and the other sections' largest sizes.
uint64_t state_body_limit();

// What the last load took in (tests): bytes read from the file, bytes
// inflated, bytes of buffers taken for the file and its body, and section
// frames stepped over while looking for the sections.
struct StateLoadCost {
  uint64_t read = 0;
  uint64_t inflated = 0;
  uint64_t taken = 0;
  uint64_t frames = 0;
};
StateLoadCost state_last_load_cost();
// Called while a save holds the game, with the buffer the state is about to
// be copied into (tests).
extern void (*state_held_hook)(const uint8_t* buffer, size_t size);
// Called by a quick save's own threads as a step starts: "prepare" before
// its pages are brought in, "write" before its file is written (tests hold
// them there).
extern void (*state_worker_hook)(const char* step);
// True from a quick save's request until it is collected (or refused).
bool state_save_pending();
// Collects a pending quick save now, waiting for its preparation where a
// tick would leave it for a later one.
void state_finish_save();
// How long the last save that collected held the game, from asking its
// threads to stop to letting them go (benchmarks).
uint64_t state_last_save_hold_ns();

// The memory tools' clock: seconds since the first state_memscan (or since
// the last quick load, as input_test_clock decides); tests put in their own.
extern double (*state_tools_clock)();
// Back to the start state; tests only.
void state_memscan_reset_for_tests();
