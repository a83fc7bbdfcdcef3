// Overlay menu: everything of this subsystem that other subsystems use.
#pragma once

void InitOverlayHost(int fullscreen, int resolution, int vsync, int volume, int aniso, int fsr,
                     int power_saving);
