// The command line: options read as getopt_long reads them, and the checks
// every command makes of its arguments.
#include <getopt.h>

#include "cli/command.h"
#include "cli/defaults.h"
#include "cli/display.h"
#include "cli/key_files.h"
#include "files/files.hpp"

namespace kelvaris::cli {

namespace {

// getopt_long's code for the long option rules[i].
constexpr int LONG_OPTION = 256;

// The usage error for what getopt_long refused: code ':' for a missing
// value, '?' for an unknown option, an ambiguous abbreviation or a value
// given to a flag. `option` is getopt's optopt (the short option, the
// LONG_OPTION code of a long one, 0 for a long option it did not take) and
// `arg` the argument it came from.
usage_error refused_option(int code, int option, std::string_view arg,
                           std::span<const option_rule> rules) {
    const auto long_name = [&](int o) {
        return o == 'h' ? std::string("--help")
                        : "--" + std::string(rules[static_cast<std::size_t>(o - LONG_OPTION)].long_name);
    };
    const bool is_long = option >= LONG_OPTION || (option == 'h' && arg.starts_with("--"));
    const std::string name =
        is_long ? long_name(option) : "-" + kelvaris::cli::escaped(std::string(1, static_cast<char>(option)));
    if (code == ':') {
        return usage_error("option '" + name + "' needs a value");
    }
    if (is_long) {
        return usage_error("option '" + name + "' takes no value");
    }
    if (option != 0) {
        return usage_error("unknown option '" + name + "'");
    }
    // A long option that is unknown, or the abbreviation of several.
    const std::string_view given = arg.substr(0, arg.find('='));
    const std::string_view prefix = given.starts_with("--") ? given.substr(2) : given;
    std::string candidates;
    int count = 0;
    for (const option_rule &r : rules) {
        if (!prefix.empty() && std::string_view(r.long_name).starts_with(prefix)) {
            candidates += (count++ == 0 ? "--" : ", --") + std::string(r.long_name);
        }
    }
    if (count > 1) {
        return usage_error("ambiguous option '" + kelvaris::cli::escaped(given) + "' (" +
                           candidates + ")");
    }
    return usage_error("unknown option '" + kelvaris::cli::escaped(given) + "'");
}

}  // namespace

arguments parse(std::span<char *const> args, std::span<const option_rule> rules) {
    // A leading ':' tells a missing value (':') from an unknown option ('?').
    std::string short_options = ":h";
    std::vector<struct option> long_options;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const option_rule &r = rules[i];
        if (r.short_name != '\0') {
            short_options += r.short_name;
            if (r.value != nullptr) {
                short_options += ':';
            }
        }
        long_options.push_back({r.long_name, r.value != nullptr ? required_argument : no_argument,
                                nullptr, LONG_OPTION + static_cast<int>(i)});
    }
    long_options.push_back({"help", no_argument, nullptr, 'h'});
    long_options.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes the array it is given: a copy of the pointers.
    std::vector<char *> argv(args.begin(), args.end());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    opterr = 0;
    optind = 0;  // glibc: start afresh
    arguments out;
    for (;;) {
        const int c = ::getopt_long(argc, argv.data(), short_options.c_str(), long_options.data(),
                                    nullptr);
        if (c == -1) {
            break;
        }
        if (c == '?' || c == ':') {
            const char *arg = optind >= 1 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            throw refused_option(c, optopt, arg, rules);
        }
        if (c == 'h') {
            out.help = true;
            continue;
        }
        const option_rule *rule = nullptr;
        bool used_long = false;
        if (c >= LONG_OPTION) {
            rule = &rules[static_cast<std::size_t>(c - LONG_OPTION)];
            used_long = true;
        } else {
            for (const option_rule &r : rules) {
                if (r.short_name == c) {
                    rule = &r;
                }
            }
        }
        if (rule == nullptr) {
            throw usage_error("unknown option '-" + kelvaris::cli::escaped(std::string(1, static_cast<char>(c))) + "'");
        }
        const std::string name = used_long ? std::string("--") + rule->long_name
                                           : std::string("-") + rule->short_name;
        if (rule->flag != nullptr) {
            out.*(rule->flag) = true;
            continue;
        }
        const std::string value = optarg != nullptr ? optarg : "";
        // An empty trusted comment is one: the signature then has none.
        if (value.empty() && rule->value != &arguments::trusted_comment) {
            throw usage_error("option '" + name + "' needs a non-empty value");
        }
        if ((out.*(rule->value)).has_value()) {
            throw usage_error("option '" + name + "' given twice");
        }
        out.*(rule->value) = value;
    }
    for (int i = optind; i < argc; ++i) {
        out.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return out;
}


const std::string &required(const std::optional<std::string> &value, const char *option) {
    if (!value) {
        throw usage_error(std::string("missing ") + option);
    }
    return *value;
}

usage_error unexpected(const std::string &operand) {
    return usage_error("unexpected argument '" + kelvaris::cli::escaped(operand) + "'");
}

// Standard input can feed only one of a command's inputs.
void at_most_one_standard_input(std::initializer_list<const std::string *> inputs,
                                std::span<const std::string> more) {
    int count = 0;
    for (const std::string *in : inputs) {
        count += (in != nullptr && is_standard_stream(*in)) ? 1 : 0;
    }
    for (const std::string &in : more) {
        count += is_standard_stream(in) ? 1 : 0;
    }
    if (count > 1) {
        throw usage_error("standard input (\"-\") can stand for only one input");
    }
}

// An informational message on standard output, left out with -q.
void inform(const arguments &args, const std::string &text) {
    if (!args.quiet) {
        write_standard_output(text);
    }
}

kelvaris::cli::passphrase_input passphrases(const arguments &args) {
    return kelvaris::cli::passphrase_input(args.passphrase_file);
}

const std::string *passphrase_file(const arguments &args) {
    return args.passphrase_file ? &*args.passphrase_file : nullptr;
}

// The command's inputs besides its key and message: the passphrase file.
void add_passphrase_file(const arguments &args, kelvaris::cli::input_files &inputs) {
    if (args.passphrase_file) {
        inputs.add(*args.passphrase_file, "the passphrase file");
    }
}

std::string secret_key_path(const arguments &args) {
    if (args.key) {
        return *args.key;
    }
    std::string why_not;
    if (const std::optional<default_file> d = default_secret_key(why_not)) {
        return d->path;
    }
    throw usage_error("missing -k NAME.key (no default key: " + why_not + ")");
}

std::string namespace_of(const arguments &args) {
    std::string ns(args.namespace_name.value_or(std::string(kelvaris::files::default_namespace)));
    if (const auto problem = kelvaris::cli::signature_field_problem(ns, nullptr)) {
        throw usage_error(*problem);
    }
    return ns;
}


}  // namespace kelvaris::cli
