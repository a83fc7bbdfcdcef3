/*
 * Both ways to start the game report on stderr that they are unavailable and return 1, while
 * launcher actions leave just their number in the call log and change nothing.
 */
#include <cstdio>

#include "launcher/launcher.h"
#include "stubs/recorder.h"

int RunLauncher(int honour_skip) {
  stub_record(honour_skip ? "RunLauncher 1" : "RunLauncher 0");
  fprintf(stderr, "launcher: the launcher window is not available in this build\n");
  return 1;
}
int StartDirect() {
  stub_record("StartDirect");
  fprintf(stderr, "launcher: the direct start (--direct)\n");
  fprintf(stderr, "launcher: the direct start is not available in this build\n");
  return 1;
}
// The launcher's own actions are not in this build yet.
void HandleLauncherAction(int kind, const char*) {
  char line[48];
  snprintf(line, sizeof line, "HandleLauncherAction %d", kind);
  stub_record(line);
}
