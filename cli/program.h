// What every program of the tool does around its work: signals set up
// first, every error reported on standard error as "NAME: message" with
// exit status 2, and standard output closed and checked at the end.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kelvaris::cli {

// The program's work: `args` without the program's name; `context` is set
// to what the pointer to help after a usage error names ("sign ").
using program_body = int (*)(std::span<char *const> args, std::string &context);

// Runs `body` as the whole program `name` and returns its exit status.
int run_program(std::string_view name, int argc, char **argv, program_body body);

}  // namespace kelvaris::cli
