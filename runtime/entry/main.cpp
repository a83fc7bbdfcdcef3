/*
 * Hands the process arguments to native_main and returns its result as the exit status.
 */
#include "runtime/runtime.h"

int main(int argc, char** argv) { return native_main(argc, argv); }
