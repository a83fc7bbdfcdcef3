// No replacement music from game mods.
#include "mods/layered_fs_internal.h"
#include "stubs/recorder.h"

// Music files are left out of the layered RomFS: the game's own tracks play.
void LayeredFS::ConvertMusic() { stub_record("LayeredFS::ConvertMusic"); }
