/*
 * Gets a secret key's passphrase from the first line of the file given or, without one, from the
 * terminal, where a new passphrase is typed twice until both entries agree. Both ways keep to the
 * same length limit and hand the passphrase back in secret_bytes. An empty one is refused for a
 * new key but passed on when a key is read.
 */
#include "cli/passphrase.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/display.h"
#include "cli/input.h"
#include "cli/terminal.h"

namespace kelvaris::cli {

namespace {

// Longest passphrase taken, in bytes.
constexpr std::size_t MAX_PASSPHRASE = 1024;

const char *const FILE_HINT = "give --passphrase-file FILE";

// How often a passphrase is asked for at the terminal before the command
// gives up.
constexpr int TRIES = 3;

}  // namespace

secret_bytes passphrase_input::from_file() const {
    const std::string &path = *file_;
    // The extra byte is room for the newline: 1024 bytes and a newline pass, while 1025 bytes
    // without one give a length of 1025 and are refused below.
    small_file file = read_small_file(path, MAX_PASSPHRASE + 1);
    secret_bytes content(file.bytes);
    // The plain buffer is wiped as soon as its bytes are in content, before any check below can
    // throw.
    kelvaris::detail::wipe(file.bytes.data(), file.bytes.size());
    const auto bytes = content.bytes();
    // Without a newline the whole content counts. A carriage return before the newline stays part
    // of the passphrase.
    const auto newline = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
    const auto length = static_cast<std::size_t>(newline - bytes.begin());
    if (length > MAX_PASSPHRASE) {
        throw failure(display_name(path) + ": the passphrase is too long (more than " +
                      std::to_string(MAX_PASSPHRASE) + " bytes)");
    }
    content.truncate(length);
    return content;
}

int passphrase_input::tries() const { return file_ ? 1 : TRIES; }

secret_bytes passphrase_input::for_reading(const std::string &shown) const {
    if (file_) {
        return from_file();
    }
    terminal tty(shown, std::string("the key is encrypted: ") + FILE_HINT);
    return tty.ask("Passphrase for " + shown + ": ", MAX_PASSPHRASE);
}

secret_bytes passphrase_input::for_new_key(const std::string &shown, bool changing) const {
    const std::string unprotected = "or --no-passphrase for a key without one";
    if (file_) {
        secret_bytes pass = from_file();
        if (pass.size() == 0) {
            throw failure(display_name(*file_) + ": the passphrase (its first line) is empty; " +
                          unprotected);
        }
        return pass;
    }
    terminal tty(shown, std::string(changing ? "give --new-passphrase-file FILE" : FILE_HINT) +
                            ", " + unprotected);
    const std::string prompt =
        (changing ? "New passphrase for " : "Passphrase for the new key ") + shown + ": ";
    // Two that differ are asked for again, up to TRIES times.
    for (int attempt = 1;; ++attempt) {
        // Each round asks for both entries anew, so a slip in the first can be corrected too.
        secret_bytes first = tty.ask(prompt, MAX_PASSPHRASE);
        if (first.size() == 0) {
            throw failure("empty passphrase: no key written; type one, " + unprotected);
        }
        const secret_bytes second = tty.ask("The same passphrase again: ", MAX_PASSPHRASE);
        // The four-iterator form compares lengths as well, so an entry that merely begins like the
        // other does not match.
        if (std::equal(first.bytes().begin(), first.bytes().end(), second.bytes().begin(),
                       second.bytes().end())) {
            return first;
        }
        // Tested before the message below, so the third mismatch ends the command without inviting
        // another try.
        if (attempt == TRIES) {
            throw failure("the two passphrases differ: no key written");
        }
        tty.write_text("The two passphrases differ; type them again.\n");
    }
}

}  // namespace kelvaris::cli
