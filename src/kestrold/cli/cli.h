// The command line: the command table, the run context every handler works in, the handlers with
// their output formats and exit statuses, and the one place where failures become `kestrold: ...`
// lines on standard error. cli uses every other module.
#pragma once

#include <string>
#include <vector>

namespace kestrold {

// Runs one command and returns its exit status: 0 when the work was done, 1 when part of it
// could not be (or nothing matched), 2 when the run failed as a whole or its arguments are wrong.
int cli_main(int argc, char** argv);

// Every command word the command line answers to: serve, then the command table's words in the
// order they are tried. The manual page and the shell completions are checked against it.
std::vector<std::string> cli_command_words();

}  // namespace kestrold
