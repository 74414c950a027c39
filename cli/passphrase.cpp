#include "cli/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/file_io.h"

namespace kelvaris::cli {

namespace {

// Longest passphrase taken, in bytes.
constexpr std::size_t MAX_PASSPHRASE = 1024;

// The controlling terminal, opened for a prompt. Only a process in the
// terminal's foreground asks: one in the background would be stopped by
// the terminal when it reads, and wait there unseen.
class terminal {
public:
    // Throws failure naming `shown` and suggesting `instead` when there is
    // no terminal to ask at.
    terminal(const std::string &shown, const std::string &instead) {
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            throw failure(shown + ": no terminal to ask for the passphrase at; " + instead);
        }
        if (::tcgetpgrp(fd_) != ::getpgrp()) {
            ::close(fd_);
            throw failure(shown + ": cannot ask for the passphrase from the background; " +
                          instead);
        }
    }
    ~terminal() { ::close(fd_); }
    terminal(const terminal &) = delete;
    terminal &operator=(const terminal &) = delete;

    // Turns echo off, shows `prompt` and reads one line. Echo goes off
    // first: what is typed once the prompt shows is never echoed, nor
    // discarded by the change of settings.
    secret_bytes ask(const std::string &prompt) {
        struct termios old {};
        if (::tcgetattr(fd_, &old) != 0) {
            throw failure(std::string("the terminal: cannot turn off echo: ") +
                          std::strerror(errno));
        }
        struct termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL | ICANON;
        const echo_off guard(fd_, old);
        if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
            throw failure(std::string("the terminal: cannot turn off echo: ") +
                          std::strerror(errno));
        }
        write_text(prompt);
        return read_line();
    }

    void write_text(const std::string &text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw failure(std::string("the terminal: cannot write: ") + std::strerror(errno));
            }
            done += static_cast<std::size_t>(n);
        }
    }

private:
    // Restores the terminal's settings, also when a signal ends the process
    // meanwhile (file_io's handler).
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
    secret_bytes read_line() {
        secret_bytes line(MAX_PASSPHRASE + 1);
        std::size_t used = 0;
        for (;;) {
            unsigned char c = 0;
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw failure(std::string("the terminal: cannot read: ") + std::strerror(errno));
            }
            if (n == 0 || c == '\n') {
                break;
            }
            if (used <= MAX_PASSPHRASE) {
                line.mutable_bytes()[used++] = c;
            }
            c = 0;
        }
        if (used > MAX_PASSPHRASE) {
            throw failure("the passphrase is too long (more than " +
                          std::to_string(MAX_PASSPHRASE) + " bytes)");
        }
        line.truncate(used);
        return line;
    }

    int fd_ = -1;
};

const char *const FILE_HINT = "give --passphrase-file FILE";

}  // namespace

secret_bytes passphrase_input::from_file() const {
    const std::string &path = *file_;
    small_file file = read_small_file(path, MAX_PASSPHRASE + 1);
    secret_bytes content(file.bytes);
    kelvaris::detail::wipe(file.bytes.data(), file.bytes.size());
    const auto bytes = content.bytes();
    const auto newline = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
    const auto length = static_cast<std::size_t>(newline - bytes.begin());
    if (length > MAX_PASSPHRASE) {
        throw failure(display_name(path) + ": the passphrase is too long (more than " +
                      std::to_string(MAX_PASSPHRASE) + " bytes)");
    }
    content.truncate(length);
    return content;
}

secret_bytes passphrase_input::for_reading(const std::string &shown) const {
    if (file_) {
        return from_file();
    }
    terminal tty(shown, std::string("the key is encrypted: ") + FILE_HINT);
    return tty.ask("Passphrase for " + shown + ": ");
}

secret_bytes passphrase_input::for_new_key(const std::string &shown) const {
    const std::string unprotected = "or --no-passphrase for a key without one";
    if (file_) {
        secret_bytes pass = from_file();
        if (pass.size() == 0) {
            throw failure(display_name(*file_) + ": the passphrase (its first line) is empty; " +
                          unprotected);
        }
        return pass;
    }
    terminal tty(shown, std::string(FILE_HINT) + ", " + unprotected);
    secret_bytes first = tty.ask("Passphrase for the new key " + shown + ": ");
    if (first.size() == 0) {
        throw failure("empty passphrase: no key written; type one, " + unprotected);
    }
    const secret_bytes second = tty.ask("The same passphrase again: ");
    if (!std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin(),
                    second.bytes().end())) {
        throw failure("the two passphrases differ: no key written");
    }
    return first;
}

}  // namespace kelvaris::cli
