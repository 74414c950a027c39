// Passphrases of secret key files: from a file given with
// --passphrase-file (its first line, without the newline), or typed on the
// terminal without echo.
#pragma once

#include <optional>
#include <string>

#include "cli/key_files.h"

namespace kelvaris::cli {

class passphrase_input {
public:
    // `file`: the --passphrase-file argument ("-": standard input), if any.
    explicit passphrase_input(std::optional<std::string> file) : file_(std::move(file)) {}

    // The passphrase that unlocks the key file `shown`: the file's first
    // line, or typed once at the terminal.
    secret_bytes for_reading(const std::string &shown) const;

    // The passphrase for a new key `shown` (`changing`: a new passphrase of
    // an existing key): the file's first line, or typed twice at the
    // terminal; two that differ are asked for again, three times at most.
    // Never empty.
    secret_bytes for_new_key(const std::string &shown, bool changing = false) const;

    // How often a wrong passphrase may be given: three times at the
    // terminal, once from a file.
    int tries() const;

    // for_reading, as a parser's passphrase_source.
    passphrase_source source() const {
        return {[this](const std::string &shown) { return for_reading(shown); }, tries()};
    }

private:
    secret_bytes from_file() const;

    std::optional<std::string> file_;
};

}  // namespace kelvaris::cli
