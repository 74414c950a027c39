// The tool's commands and what they share: the parsed command line, the
// exit statuses, and the helpers every command uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/input.h"
#include "cli/passphrase.h"

namespace kelvaris::cli {

constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_SIGNATURE = 1;
constexpr int EXIT_ERROR = 2;

// A wrong command line: reported with a pointer to the command's help.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parsed command line of one command.
struct arguments {
    std::optional<std::string> output;
    std::optional<std::string> key;
    std::optional<std::string> public_key;
    std::optional<std::string> keyring;
    std::optional<std::string> passphrase_file;
    std::optional<std::string> new_passphrase_file;
    std::optional<std::string> namespace_name;
    std::optional<std::string> trusted_comment;
    std::optional<std::string> signature;
    bool force = false;
    bool no_passphrase = false;
    bool raw = false;
    bool armor = false;
    bool binary = false;
    bool legacy = false;
    bool quiet = false;
    bool help = false;
    std::vector<std::string> operands;
};

struct option_rule {
    char short_name;        // '\0' for none
    const char *long_name;  // without "--"
    std::optional<std::string> arguments::*value;  // null for a flag
    bool arguments::*flag;
};


// Parses one command's arguments (args[0] is the command) with getopt_long:
// short options may be grouped ("-qf", "-fk NAME.key", "-kNAME.key"), long
// ones take "--option VALUE" or "--option=VALUE" and may be abbreviated to a
// unique prefix, options and operands may come in any order, and "--" ends
// the options.
arguments parse(std::span<char *const> args, std::span<const option_rule> rules);

// The value of a required option, or a usage error "missing `option`".
const std::string &required(const std::optional<std::string> &value, const char *option);
// The usage error for an operand a command does not take.
usage_error unexpected(const std::string &operand);
// Standard input can feed only one of a command's inputs.
void at_most_one_standard_input(std::initializer_list<const std::string *> inputs,
                                std::span<const std::string> more = {});
// An informational message on standard output, left out with -q.
void inform(const arguments &args, const std::string &text);
// Where the command's passphrases come from.
passphrase_input passphrases(const arguments &args);
const std::string *passphrase_file(const arguments &args);
// The command's inputs besides its key and message: the passphrase file.
void add_passphrase_file(const arguments &args, input_files &inputs);
// The secret key of -k, else the default key (defaults.h); a usage error
// when there is neither.
std::string secret_key_path(const arguments &args);
// The namespace a sign or verify command uses, checked before any file is
// read.
std::string namespace_of(const arguments &args);

// Reads are this large: enough that a read costs little beside hashing it.
constexpr std::size_t READ_CHUNK = std::size_t{256} * 1024;

// Feeds the whole of `in` to `take`, one piece at a time.
template <typename Take>
void stream_through(kelvaris::cli::input_stream &in, std::vector<std::uint8_t> &buffer, Take &&take) {
    while (const std::size_t got = in.read(buffer)) {
        take(std::span<const std::uint8_t>(buffer.data(), got));
    }
}


int keygen(const arguments &args);
int sign(const arguments &args);
int verify(const arguments &args);
int pubkey(const arguments &args);
int fingerprint(const arguments &args);
int passwd(const arguments &args);

// The program kelvaris-git (git_command.cpp), a program_body (program.h).
int git_program(std::span<char *const> args, std::string &context);

}  // namespace kelvaris::cli
