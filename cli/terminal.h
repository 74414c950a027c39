// Signals and the terminal. The process ignores SIGPIPE (a closed pipe
// becomes an error message) and, on SIGINT, SIGTERM and SIGHUP, removes the
// temporary files registered below and puts back the terminal's settings
// before it ends. Passphrases are asked at the controlling terminal.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>

#include "files/files.hpp"

namespace kelvaris::cli {

// Sets up the handling above, once, before any file work.
void install_signal_handlers();

// While a passphrase is read with echo off: the terminal's settings, which
// the handler of SIGINT, SIGTERM and SIGHUP restores before the process ends.
// Released (null) once the settings are restored.
void hold_terminal_settings(int fd, const struct termios *settings);

// Registers a temporary file's name for removal by the signal handler;
// returns its slot, or -1 when none is free (then the next run removes it).
// Called with the signals held (held_signals), so that no signal comes
// between the file's creation and its registration.
int claim_slot(const std::string &path);
void release_slot(int slot);

// SIGINT, SIGTERM and SIGHUP held back for the object's lifetime; one that
// arrives meanwhile is delivered when it ends.
class held_signals {
public:
    held_signals();
    ~held_signals();
    held_signals(const held_signals &) = delete;
    held_signals &operator=(const held_signals &) = delete;

private:
    sigset_t old_{};
};

// The controlling terminal, opened for a prompt. Only a process in the
// terminal's foreground asks: one in the background would be stopped by
// the terminal when it reads, and wait there unseen.
class terminal {
public:
    // Throws failure naming `shown` and suggesting `instead` when there is
    // no terminal to ask at.
    terminal(const std::string &shown, const std::string &instead);
    ~terminal();
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    // Turns echo off, shows `prompt` and reads one line (at most `limit`
    // bytes, without its newline; the end of input, Ctrl-D, ends it too).
    // Echo goes off first: what is typed once the prompt shows is never
    // echoed, nor discarded by the change of settings.
    kelvaris::files::secret_bytes ask(const std::string &prompt, std::size_t limit);

    // Shows `text` (a message for the one typing).
    void write_text(const std::string &text);

private:
    int fd_ = -1;
};

}  // namespace kelvaris::cli
