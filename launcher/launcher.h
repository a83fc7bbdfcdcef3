// Launcher: everything of this subsystem that other subsystems use.
#pragma once

int RunLauncher(int honour_skip);
int StartDirect();
void InitLauncherSupport(const char* user_base);
void StopLauncherWork();

// ---------------------------------------------------------------------------
// Used by the overlay's action applier and its host
// ---------------------------------------------------------------------------
// Kinds 27..55 of the overlay's actions (and 6 in the launcher); text may be null.
void HandleLauncherAction(int kind, const char* text);
// Game process: hands the REPORT tab's view to the overlay when it changed.
void RefreshLauncherView();
bool PackDownloadAvailable();
bool Fps60InstallAvailable();
