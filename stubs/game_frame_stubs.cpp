// The game layer's answers to the frame and its events: no world map or
// course is known, the button icons keep the keyboard's style, the game's
// own menu navigation and touch-position override stay off. Weak: the game
// layer's own definitions take their place as its parts are built (delete the
// line here with them).
#include "game/game.h"

#define QM_PLACEHOLDER __attribute__((weak))

QM_PLACEHOLDER int qm_in_course() { return 0; }
QM_PLACEHOLDER int qm_map_or_course_shown() { return 0; }
QM_PLACEHOLDER int qm_menu_nav_active() { return 0; }
QM_PLACEHOLDER void qm_menu_nav_release() {}
QM_PLACEHOLDER void qm_menu_nav_move(int, int) {}
QM_PLACEHOLDER void qm_menu_nav_accept(int) {}
QM_PLACEHOLDER void qm_menu_nav_back() {}
QM_PLACEHOLDER int qm_frame_rect_override_stub(float, float, float*, float*) { return 0; }
