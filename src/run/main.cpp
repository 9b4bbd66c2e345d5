/*
 * Passes the command line on and returns echo_imager_main's result as exit status.
 */
#include "run/echo_imager.h"

int main(int argc, char** argv) { return echo_imager_main(argc, argv); }
