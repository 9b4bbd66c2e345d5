// Finds and opens the display module: beside the program (a build folder),
// then in its installed folder (DISPLAY_MODULE_FROM_PROGRAM, relative to the
// program's folder). The module stays loaded until the process ends.
#pragma once

#include <memory>
#include <string>

#include "run/display_stack.h"

// The module's display_stack; nullptr when no module can be opened, with
// why in `problem` (the paths tried and the loader's message).
std::unique_ptr<display_stack> load_display_stack(std::string& problem);
