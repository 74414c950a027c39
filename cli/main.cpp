// kelvaris: make keys, sign files and verify signatures from the command line.
//
//   kelvaris keygen -o NAME              NAME.pub and NAME.key
//   kelvaris sign -k NAME.key FILE...    FILE.sig for each
//   kelvaris verify -p NAME.pub FILE...  exit 0 all good, 1 one bad, 2 error
//   kelvaris pubkey -k NAME.key          the public key
//   kelvaris fingerprint NAME.pub        SHA256:...
//
// This file runs a command and reports its errors; options.cpp reads the
// command line, the commands are in *_command.cpp and key_commands.cpp,
// key_files.cpp reads and writes key and signature files through the
// key-file layer (files/files.hpp), passphrase.cpp asks for passphrases at
// the terminal (terminal.cpp), display.cpp shows names and writes messages,
// input.cpp and output.cpp read and write files.
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kelvaris/api.h>

#include "cli/command.h"
#include "cli/display.h"
#include "cli/manual_text.h"
#include "cli/program.h"
#include "sign/kelvaris.hpp"

#ifndef KELVARIS_VERSION
#error "KELVARIS_VERSION (the project version) must be defined by the build"
#endif

namespace kelvaris::cli {

namespace {

// Where each option's value goes, by its long name. The options a command
// takes, and its help, come from the manual page (cli/manual.py).
struct binding {
    const char *long_name;
    std::optional<std::string> arguments::*value;  // null for a flag
    bool arguments::*flag;
};

constexpr binding BINDINGS[] = {
    {"output", &arguments::output, nullptr},
    {"key", &arguments::key, nullptr},
    {"public-key", &arguments::public_key, nullptr},
    {"keyring", &arguments::keyring, nullptr},
    {"passphrase-file", &arguments::passphrase_file, nullptr},
    {"new-passphrase-file", &arguments::new_passphrase_file, nullptr},
    {"namespace", &arguments::namespace_name, nullptr},
    {"trusted-comment", &arguments::trusted_comment, nullptr},
    {"signature", &arguments::signature, nullptr},
    {"force", nullptr, &arguments::force},
    {"no-passphrase", nullptr, &arguments::no_passphrase},
    {"raw", nullptr, &arguments::raw},
    {"armor", nullptr, &arguments::armor},
    {"binary", nullptr, &arguments::binary},
    {"legacy", nullptr, &arguments::legacy},
    {"quiet", nullptr, &arguments::quiet},
};

// The parser's rules for the options the manual page gives a command.
std::vector<option_rule> rules_of(std::span<const manual::option_text> options) {
    std::vector<option_rule> out;
    for (const manual::option_text &o : options) {
        const binding *b = nullptr;
        for (const binding &candidate : BINDINGS) {
            if (std::string_view(candidate.long_name) == o.long_name) {
                b = &candidate;
            }
        }
        // An option of the manual page that the tool does not have, or one
        // whose value it takes otherwise, is a fault of the build.
        if (b == nullptr || (b->value != nullptr) != o.takes_value) {
            throw std::logic_error(std::string("the manual page's option --") + o.long_name +
                                   " is not one the tool has");
        }
        out.push_back({o.short_name, b->long_name, b->value, b->flag});
    }
    return out;
}

struct command {
    std::string_view name;
    std::string_view help;
    std::vector<option_rule> options;
    int (*run)(const arguments &);
};

const std::vector<command> &commands() {
    static const std::vector<command> all = {
        {"keygen", manual::help_keygen, rules_of(manual::options_keygen), keygen},
        {"sign", manual::help_sign, rules_of(manual::options_sign), sign},
        {"verify", manual::help_verify, rules_of(manual::options_verify), verify},
        {"pubkey", manual::help_pubkey, rules_of(manual::options_pubkey), pubkey},
        {"fingerprint", manual::help_fingerprint, rules_of(manual::options_fingerprint),
         fingerprint},
        {"passwd", manual::help_passwd, rules_of(manual::options_passwd), passwd},
    };
    return all;
}

const command *find_command(std::string_view name) {
    for (const command &c : commands()) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

int run(std::span<char *const> args, std::string &context) {
    if (args.empty()) {
        write_standard_error(manual::short_usage);
        return EXIT_ERROR;
    }
    const std::string_view first = args[0];
    if (first == "-h" || first == "--help") {
        write_standard_output(manual::main_help);
        return EXIT_GOOD;
    }
    if (first == "--version") {
        if (args.size() > 1) {
            throw usage_error("--version takes no arguments");
        }
        write_standard_output("kelvaris " KELVARIS_VERSION "\nhashing backend: " +
                              std::string(kelvaris_backend_name()) + " (CPU features: " +
                              kelvaris_cpu_features() + ")\n");
        return EXIT_GOOD;
    }
    if (first == "help") {
        if (args.size() == 1) {
            write_standard_output(manual::main_help);
            return EXIT_GOOD;
        }
        const command *c = find_command(args[1]);
        if (c == nullptr || args.size() > 2) {
            throw usage_error("no help on '" + kelvaris::cli::escaped(args[1]) + "'");
        }
        write_standard_output(c->help);
        return EXIT_GOOD;
    }
    const command *c = find_command(first);
    if (c == nullptr) {
        throw usage_error("unknown command '" + kelvaris::cli::escaped(first) + "'");
    }
    context = std::string(first) + " ";
    const arguments parsed = parse(args, c->options);
    if (parsed.help) {
        write_standard_output(c->help);
        return EXIT_GOOD;
    }
    return c->run(parsed);
}

}  // namespace

}  // namespace kelvaris::cli

int main(int argc, char **argv) {
    return kelvaris::cli::run_program("kelvaris", argc, argv, kelvaris::cli::run);
}
