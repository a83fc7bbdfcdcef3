// Second display: everything of this subsystem that other subsystems use.
#pragma once

void second_display_start();
// At the game process's start, before any thread: when the second display
// will run, its own Vulkan instance is made here, without the desktop's
// implicit layers; the environment is left as it was.
void second_display_prepare_instance();

struct BottomScreenImage;

// Every tick from the frame: hands the bottom screen's picture to the panel.
void second_display_submit_frame(const BottomScreenImage* picture);
// The overlay host: looks once for a panel that could be leased.
void second_display_start_probe();
int second_display_panel_offered();
// The touch reader: a position in the panel's own pixel grid.
void second_display_touch(int pressed, int x, int y);
