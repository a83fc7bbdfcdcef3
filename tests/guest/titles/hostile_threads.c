// The hostile title, ended by a different fatal guest fault.
#define HOSTILE_END END_THREADS
#include "hostile.c"
