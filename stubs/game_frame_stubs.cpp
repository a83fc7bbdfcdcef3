// The game layer's answers to the frame and its events: no world map or
// course is known, the button icons keep the keyboard's style, the game's
// own menu navigation and touch-position override stay off.
#include "game/game.h"

int qm_in_course() { return 0; }
int qm_map_or_course_shown() { return 0; }
bool qm_buttons_pad_style() { return false; }
int qm_buttons_accept_index() { return 0; }
int qm_buttons_back_index() { return 1; }
void qm_controls_return_check(int) {}
int qm_menu_nav_active() { return 0; }
void qm_menu_nav_release() {}
void qm_menu_nav_move(int, int) {}
void qm_menu_nav_accept(int) {}
void qm_menu_nav_back() {}
int qm_frame_rect_override_stub(float, float, float*, float*) { return 0; }
