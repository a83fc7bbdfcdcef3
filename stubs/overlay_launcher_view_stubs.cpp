// The overlay's side of the launcher view: no menu shows it yet.
#include "launcher/launcher.h"
#include "stubs/recorder.h"

void OverlaySetLauncherView(const QM::LauncherView& view) {
  stub_record(view.is_launcher ? "OverlaySetLauncherView 1" : "OverlaySetLauncherView 0");
}
