#pragma once
// The page's commands of the desktop mixer: their names, how each reads its
// arguments and which body it runs. The command table (commands/) joins
// this list with the others.

#include <vector>

#include "command_kit/command.hpp"

namespace zoduraz::desktop {

std::vector<commands::Command> commands();

}  // namespace zoduraz::desktop
