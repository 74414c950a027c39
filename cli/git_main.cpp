// kelvaris-git: the program of git's x509 signature format (git_command.cpp).
#include "cli/command.h"
#include "cli/program.h"

int main(int argc, char **argv) {
    return kelvaris::cli::run_program("kelvaris-git", argc, argv, kelvaris::cli::git_program);
}
