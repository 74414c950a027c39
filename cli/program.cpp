/*
 * Runs a program's body between signal setup and the final checks of its output streams, turning
 * exceptions into messages and an exit status. The body's own status is returned only if both
 * streams also end without a failure.
 */
#include "cli/program.h"

#include <exception>
#include <new>

#include "cli/command.h"
#include "cli/display.h"
#include "cli/terminal.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

int run_program(std::string_view name, int argc, char **argv, program_body body) {
    install_signal_handlers();
    const std::span<char *const> all(argv, static_cast<std::size_t>(argc));
    // With an argc of 0 there is no program name to skip, and subspan(1) would be out of range.
    const std::span<char *const> args = all.subspan(all.empty() ? 0 : 1);
    const std::string prefix = std::string(name) + ": ";
    // Stays in force whenever body throws, since the assignment is then never reached.
    int status = EXIT_ERROR;
    std::string context;
    try {
        status = body(args, context);
    } catch (const usage_error &e) {
        // A context of "sign " gives "Try 'NAME sign --help'."; its trailing space separates the
        // words.
        write_standard_error(prefix + e.what() + "\nTry '" + std::string(name) + " " + context +
                             "--help'.\n");
    } catch (const failure &e) {
        write_standard_error(prefix + e.what() + "\n");
    } catch (const kelvaris::error &e) {
        write_standard_error(std::string(e.what()) + "\n");
    } catch (const std::bad_alloc &) {
        write_standard_error(prefix + "out of memory\n");
    } catch (const std::exception &e) {
        write_standard_error(prefix + e.what() + "\n");
    } catch (...) {
        write_standard_error(prefix + "unexpected error\n");
    }
    try {
        // Done after a failed body too; an error here overrides a good status.
        close_standard_output();
    } catch (const failure &e) {
        write_standard_error(prefix + e.what() + "\n");
        status = EXIT_ERROR;
    }
    // A message that could not be written (a warning, an error, help) is a
    // failure too, even if there is nowhere left to say so.
    if (standard_error_failed()) {
        status = EXIT_ERROR;
    }
    return status;
}

}  // namespace kelvaris::cli
