// Launcher: everything of this subsystem that other subsystems use.
#pragma once

int RunLauncher(int honour_skip);
int StartDirect();
void InitLauncherSupport(const char* user_base);
void StopLauncherWork();
