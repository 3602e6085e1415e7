// The simulator's --help text, and its COMMANDS section, which the "help" command prints.
#pragma once

#include <string_view>

std::string_view HelpText();
std::string_view CommandsHelpText();
