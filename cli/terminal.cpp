// Signals and the terminal: the process's handling of SIGPIPE, SIGINT,
// SIGTERM and SIGHUP (temporary files removed, the terminal's echo put
// back), signals held back while files move, and the controlling terminal
// at which passphrases are asked.
#include "cli/terminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "cli/display.h"

using kelvaris::files::secret_bytes;

namespace kelvaris::cli {

namespace {

// Temporary files under a name but not yet moved into place, removed by the
// signal handler. Only async-signal-safe calls touch them there. (Only file
// systems without unnamed files give temporary files names before they are
// installed; one that finds no free slot is still removed by the next run.)
constexpr int TEMP_SLOTS = 32;
std::array<char[PATH_MAX], TEMP_SLOTS> temp_paths{};
volatile std::sig_atomic_t temp_used[TEMP_SLOTS] = {};

// A terminal whose echo is off, and its settings to restore.
volatile std::sig_atomic_t held_terminal_fd = -1;
struct termios held_terminal_settings {};

void restore_terminal() {
    const int fd = held_terminal_fd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &held_terminal_settings);
        // The line typed so far stays on the screen without its newline.
        if (::write(fd, "\n", 1) < 0) {
            // Nothing more can be done from a signal handler.
        }
    }
}

void remove_registered_temporaries() {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] != 0) {
            ::unlink(temp_paths[i]);
        }
    }
}

extern "C" void remove_temporaries_and_die(int sig) {
    restore_terminal();
    remove_registered_temporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

// Registers `path` for removal by the signal handler. Called with the
// signals held (held_signals), so that no signal can come between the file's
// creation and its registration.
int claim_slot(const std::string &path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] == 0) {
            std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
            temp_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void release_slot(int slot) {
    if (slot >= 0) {
        temp_used[slot] = 0;
    }
}

held_signals::held_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

held_signals::~held_signals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

void hold_terminal_settings(int fd, const struct termios *settings) {
    held_terminal_fd = -1;
    if (settings != nullptr) {
        held_terminal_settings = *settings;
        held_terminal_fd = fd;
    }
}

void install_signal_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, remove_temporaries_and_die);
    }
}

terminal::terminal(const std::string &shown, const std::string &instead) {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        throw failure(shown + ": no terminal to ask for the passphrase at; " + instead);
    }
    if (::tcgetpgrp(fd_) != ::getpgrp()) {
        ::close(fd_);
        throw failure(shown + ": cannot ask for the passphrase from the background; " + instead);
    }
}

terminal::~terminal() { ::close(fd_); }

namespace {

// Echo off for the object's lifetime; the settings are put back also when a
// signal ends the process meanwhile.
class echo_off {
public:
    echo_off(int fd, const struct termios &old) : fd_(fd), old_(old) {
        hold_terminal_settings(fd_, &old_);
    }
    ~echo_off() {
        ::tcsetattr(fd_, TCSAFLUSH, &old_);
        hold_terminal_settings(fd_, nullptr);
    }
    echo_off(const echo_off &) = delete;
    echo_off &operator=(const echo_off &) = delete;

private:
    int fd_;
    struct termios old_;
};

// One line, without its newline; the end of input (Ctrl-D) ends it too.
secret_bytes read_line(int fd, std::size_t limit) {
    secret_bytes line(limit + 1);
    std::size_t used = 0;
    for (;;) {
        unsigned char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw failure("the terminal: cannot read: " + error_text(errno));
        }
        if (n == 0 || c == '\n') {
            break;
        }
        if (used <= limit) {
            line.mutable_bytes()[used++] = c;
        }
        c = 0;
    }
    if (used > limit) {
        throw failure("the passphrase is too long (more than " + std::to_string(limit) +
                      " bytes)");
    }
    line.truncate(used);
    return line;
}

}  // namespace

secret_bytes terminal::ask(const std::string &prompt, std::size_t limit) {
    struct termios old {};
    if (::tcgetattr(fd_, &old) != 0) {
        throw failure("the terminal: cannot turn off echo: " + error_text(errno));
    }
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL | ICANON;
    const echo_off guard(fd_, old);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
        throw failure("the terminal: cannot turn off echo: " + error_text(errno));
    }
    write_text(prompt);
    return read_line(fd_, limit);
}

void terminal::write_text(const std::string &text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    write_all(fd_, bytes, "the terminal");
}

}  // namespace kelvaris::cli
