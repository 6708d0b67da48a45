#pragma once
// The page's commands of the Ember+ link: their names, how each reads its
// arguments and which body it runs. The command table (commands/) joins
// this list with the others.

#include <vector>

#include "command_kit/command.hpp"

namespace zoduraz::ember {

std::vector<commands::Command> commands();

}  // namespace zoduraz::ember
