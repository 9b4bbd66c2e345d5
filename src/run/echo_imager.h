// echo_imager's run: set-up from the command line, the frame loop, teardown.
#pragma once

// Returns the process exit status.
int echo_imager_main(int argc, char** argv);
