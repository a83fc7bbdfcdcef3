// Placeholders stand in for subsystems that are not built yet. Each records its
// call so that tests can see the order in which the game process reaches them.
#pragma once

// Appends "<name>\n" to the file named by ZUM_TEST_CALL_LOG, when it is set.
void stub_record(const char* name);
