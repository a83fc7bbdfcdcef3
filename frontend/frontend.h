// Second display: everything of this subsystem that other subsystems use.
#pragma once

void second_display_start();
