/*
 * Passes the arguments to irrscopeMain and returns its result as the exit code.
 */
#include "viewer/consolemodes.h"

int main(int argc, char** argv) { return irrscopeMain(argc, argv); }
