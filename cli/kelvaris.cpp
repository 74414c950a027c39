// kelvaris: make keys, sign files and verify signatures from the command line.
//
//   kelvaris keygen -o NAME              NAME.pub and NAME.key
//   kelvaris sign -k NAME.key FILE       FILE.sig
//   kelvaris verify -p NAME.pub FILE     exit 0 good, 1 bad, 2 error
//
// Everything cryptographic goes through the C++ interface; this file parses
// arguments, and file_io.cpp moves bytes.
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_io.h"
#include "sign/kelvaris.hpp"

namespace {

using kelvaris::cli::display_name;
using kelvaris::cli::failure;
using kelvaris::cli::is_standard_stream;

constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_SIGNATURE = 1;
constexpr int EXIT_ERROR = 2;

// A wrong command line: reported with a pointer to the command's help.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::string_view MAIN_HELP = R"(Usage: kelvaris COMMAND [OPTIONS] [ARGUMENTS]

Make post-quantum signature keys, sign files and verify signatures.

Commands:
  keygen -o NAME [--force]           make a key pair: NAME.pub and NAME.key
  sign -k NAME.key [-o SIG] FILE     sign FILE: writes FILE.sig, or SIG
  verify -p NAME.pub FILE [SIG]      check FILE against FILE.sig, or SIG
  help [COMMAND]                     this text, or the help of COMMAND

'kelvaris COMMAND --help' describes one command. A FILE, key or signature
argument of "-" means standard input (for one argument at a time);
"sign -o -" writes the signature to standard output.

Files (raw bytes, no header and no text encoding; any other size is rejected
with a message naming the file):
  NAME.pub   public key, 32 bytes: give it to whoever verifies
  NAME.key   secret key, 64 bytes, created with mode 0600: keep it private
  FILE.sig   detached signature, 17088 bytes
These are the byte strings of the library's C interface. To pass a public key
around as text, encode it, e.g. 'base64 NAME.pub'; 'base64 -d' restores it.

Exit status: 0 success (verify: good signature), 1 bad signature (verify
only), 2 usage error or a file that is missing, unreadable, of the wrong kind
or size, or cannot be written.
)";

constexpr std::string_view KEYGEN_HELP = R"(Usage: kelvaris keygen -o NAME [--force]

Makes a new key pair from the operating system's entropy and writes
  NAME.pub   the public key (32 bytes)
  NAME.key   the secret key (64 bytes), created with mode 0600
Existing files are not replaced unless --force is given. Each file is written
under a temporary name in the same directory and renamed when complete, so an
interrupted run leaves no partial key file.

Options:
  -o, --output NAME   where to write the keys (required)
  -f, --force         replace existing key files
  -h, --help          show this help
)";

constexpr std::string_view SIGN_HELP = R"(Usage: kelvaris sign -k NAME.key [-o SIG] [--force] FILE

Signs FILE (any size; "-" reads standard input) with the secret key and
writes the detached signature, 17088 bytes, to FILE.sig. An existing
signature file is not replaced unless --force is given. The signature is
randomized with fresh entropy: signing twice gives two different valid
signatures.

Options:
  -k, --key NAME.key  the secret key file (required)
  -o, --output SIG    write the signature to SIG instead ("-": standard
                      output; required when FILE is "-")
  -f, --force         replace an existing signature file
  -h, --help          show this help
)";

constexpr std::string_view VERIFY_HELP = R"(Usage: kelvaris verify -p NAME.pub FILE [SIG]

Checks that SIG (default FILE.sig) is a signature of FILE under the public
key and prints the verdict. "-" for FILE or SIG reads standard input.

Exit status: 0 good signature, 1 bad signature, 2 usage or input error.

Options:
  -p, --public-key NAME.pub  the public key file (required)
  -h, --help                 show this help
)";

// The parsed command line of one command.
struct arguments {
    std::optional<std::string> output;
    std::optional<std::string> key;
    std::optional<std::string> public_key;
    bool force = false;
    bool help = false;
    std::vector<std::string> operands;
};

struct option_rule {
    char short_name;
    std::string_view long_name;
    std::optional<std::string> arguments::*value;  // null for a flag
    bool arguments::*flag;
};

arguments parse(std::span<char *const> args, std::span<const option_rule> rules) {
    arguments out;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            out.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            out.help = true;
            continue;
        }
        const bool is_long = arg.starts_with("--");
        const auto eq = arg.find('=');
        const std::string name = is_long ? arg.substr(2, eq == std::string::npos ? eq : eq - 2)
                                         : arg.substr(1, 1);
        const option_rule *rule = nullptr;
        for (const option_rule &s : rules) {
            if (is_long ? (s.long_name == name) : (name.size() == 1 && s.short_name == name[0])) {
                rule = &s;
            }
        }
        if (rule == nullptr) {
            throw usage_error("unknown option '" + arg + "'");
        }
        if (rule->flag != nullptr) {
            if ((is_long && eq != std::string::npos) || (!is_long && arg.size() > 2)) {
                throw usage_error("option '" + arg + "' takes no value");
            }
            out.*(rule->flag) = true;
            continue;
        }
        std::string value;
        if (is_long && eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (!is_long && arg.size() > 2) {
            value = arg.substr(2);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw usage_error("option '" + arg + "' needs a value");
        }
        if (value.empty()) {
            throw usage_error("option '" + arg + "' needs a non-empty value");
        }
        if ((out.*(rule->value)).has_value()) {
            throw usage_error("option '" + arg + "' given twice");
        }
        out.*(rule->value) = value;
    }
    return out;
}

const std::string &required(const std::optional<std::string> &value, const char *option) {
    if (!value) {
        throw usage_error(std::string("missing ") + option);
    }
    return *value;
}

// Standard input can feed only one of a command's inputs.
void at_most_one_standard_input(std::initializer_list<const std::string *> inputs) {
    int count = 0;
    for (const std::string *in : inputs) {
        count += (in != nullptr && is_standard_stream(*in)) ? 1 : 0;
    }
    if (count > 1) {
        throw usage_error("standard input (\"-\") can stand for only one input");
    }
}

std::span<const std::uint8_t, kelvaris::seed_size> seed_of(const kelvaris::secret_key &sk) {
    return sk.bytes().first<kelvaris::seed_size>();
}

// Loads a secret key file and checks that it is one: its last 32 bytes must
// be the public key its first 48 bytes (the seeds) make.
kelvaris::secret_key load_secret_key(const std::string &path) {
    mode_t mode = 0;
    std::vector<std::uint8_t> raw = kelvaris::cli::read_exact(path, kelvaris::secret_key_size,
                                                              "secret key", &mode);
    const kelvaris::secret_key sk(raw);
    kelvaris::detail::wipe(raw.data(), raw.size());

    if (!(kelvaris::keypair_from_seed(seed_of(sk)).secret_key == sk)) {
        throw failure(display_name(path) +
                      ": not a KELVARIS secret key file: its last 32 bytes are not the public "
                      "key of its first 48 (the file is damaged or of another kind)");
    }
    if (S_ISREG(mode) && (mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::cerr << "kelvaris: warning: " << path
                  << " can be read by other users; 'chmod 600 " << path << "' restricts it\n";
    }
    return sk;
}

int keygen(const arguments &args) {
    const std::string &name = required(args.output, "-o NAME");
    if (!args.operands.empty()) {
        throw usage_error("unexpected argument '" + args.operands.front() + "'");
    }
    if (is_standard_stream(name)) {
        throw usage_error("keygen writes two files; give a NAME, not \"-\"");
    }
    const std::string pub_path = name + ".pub";
    const std::string key_path = name + ".key";
    if (!args.force) {
        for (const std::string *path : {&key_path, &pub_path}) {
            if (kelvaris::cli::exists(*path)) {
                throw failure(*path + ": already exists; use --force to replace it");
            }
        }
    }

    const kelvaris::key_pair kp = kelvaris::keypair();
    kelvaris::cli::pending_file key_file(key_path, kp.secret_key.bytes(), 0600, true);
    kelvaris::cli::pending_file pub_file(pub_path, kp.public_key.bytes(), 0644, false);

    key_file.install(args.force);
    try {
        pub_file.install(args.force);
    } catch (...) {
        // Without its public key the new secret key is of no use; a key file
        // replaced under --force is gone either way.
        if (!args.force) {
            std::remove(key_path.c_str());
        }
        throw;
    }
    std::cout << "Wrote public key " << pub_path << " and secret key " << key_path << '\n';
    return EXIT_GOOD;
}

int sign(const arguments &args) {
    const std::string &key_path = required(args.key, "-k NAME.key");
    if (args.operands.size() != 1) {
        throw usage_error(args.operands.empty() ? "missing FILE to sign"
                                                : "sign takes one FILE");
    }
    const std::string &file = args.operands.front();
    if (is_standard_stream(file) && !args.output) {
        throw usage_error("give -o SIG when signing standard input");
    }
    at_most_one_standard_input({&key_path, &file});
    const std::string sig_path = args.output.value_or(file + ".sig");
    const bool to_stdout = is_standard_stream(sig_path);

    const kelvaris::secret_key sk = load_secret_key(key_path);
    if (!to_stdout && !args.force && kelvaris::cli::exists(sig_path)) {
        throw failure(sig_path + ": already exists; use --force to replace it");
    }
    const kelvaris::cli::message_file message(file);
    const kelvaris::signature sig = kelvaris::sign(message.bytes(), sk);

    if (to_stdout) {
        kelvaris::cli::write_standard_output(sig.bytes());
        return EXIT_GOOD;
    }
    kelvaris::cli::pending_file out(sig_path, sig.bytes(), 0644, false);
    out.install(args.force);
    std::cout << "Wrote signature " << sig_path << '\n';
    return EXIT_GOOD;
}

int verify(const arguments &args) {
    const std::string &pub_path = required(args.public_key, "-p NAME.pub");
    if (args.operands.empty() || args.operands.size() > 2) {
        throw usage_error(args.operands.empty() ? "missing FILE to verify"
                                                : "verify takes FILE and at most one SIG");
    }
    const std::string &file = args.operands[0];
    if (is_standard_stream(file) && args.operands.size() < 2) {
        throw usage_error("give SIG when the file comes from standard input");
    }
    const std::string sig_path = args.operands.size() == 2 ? args.operands[1] : file + ".sig";
    at_most_one_standard_input({&pub_path, &file, &sig_path});

    const kelvaris::public_key pk(
        kelvaris::cli::read_exact(pub_path, kelvaris::public_key_size, "public key"));
    const kelvaris::cli::message_file message(file);
    const kelvaris::signature sig(
        kelvaris::cli::read_exact(sig_path, kelvaris::signature_size, "signature"));

    if (kelvaris::verify(message.bytes(), sig, pk)) {
        std::cout << "Good signature: " << display_name(file) << " is signed by the key in "
                  << display_name(pub_path) << '\n';
        return EXIT_GOOD;
    }
    std::cout << "BAD signature: " << display_name(sig_path) << " is not a signature of "
              << display_name(file) << " by the key in " << display_name(pub_path) << '\n';
    return EXIT_BAD_SIGNATURE;
}

struct command {
    std::string_view name;
    std::string_view help;
    std::vector<option_rule> options;
    int (*run)(const arguments &);
};

const std::vector<command> &commands() {
    static const std::vector<command> all = {
        {"keygen", KEYGEN_HELP,
         {{'o', "output", &arguments::output, nullptr},
          {'f', "force", nullptr, &arguments::force}},
         keygen},
        {"sign", SIGN_HELP,
         {{'k', "key", &arguments::key, nullptr},
          {'o', "output", &arguments::output, nullptr},
          {'f', "force", nullptr, &arguments::force}},
         sign},
        {"verify", VERIFY_HELP, {{'p', "public-key", &arguments::public_key, nullptr}}, verify},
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
        std::cerr << MAIN_HELP;
        return EXIT_ERROR;
    }
    const std::string_view first = args[0];
    if (first == "-h" || first == "--help") {
        std::cout << MAIN_HELP;
        return EXIT_GOOD;
    }
    if (first == "help") {
        if (args.size() == 1) {
            std::cout << MAIN_HELP;
            return EXIT_GOOD;
        }
        const command *c = find_command(args[1]);
        if (c == nullptr || args.size() > 2) {
            throw usage_error("no help on '" + std::string(args[1]) + "'");
        }
        std::cout << c->help;
        return EXIT_GOOD;
    }
    const command *c = find_command(first);
    if (c == nullptr) {
        throw usage_error("unknown command '" + std::string(first) + "'");
    }
    context = std::string(first) + " ";
    const arguments parsed = parse(args.subspan(1), c->options);
    if (parsed.help) {
        std::cout << c->help;
        return EXIT_GOOD;
    }
    kelvaris::cli::install_signal_handlers();
    return c->run(parsed);
}

}  // namespace

int main(int argc, char **argv) {
    std::string context;
    try {
        const std::span<char *const> args(argv, static_cast<std::size_t>(argc));
        return run(args.subspan(args.empty() ? 0 : 1), context);
    } catch (const usage_error &e) {
        std::cerr << "kelvaris: " << e.what() << "\nTry 'kelvaris " << context << "--help'.\n";
    } catch (const failure &e) {
        std::cerr << "kelvaris: " << e.what() << '\n';
    } catch (const kelvaris::error &e) {
        std::cerr << e.what() << '\n';
    } catch (const std::bad_alloc &) {
        std::cerr << "kelvaris: out of memory\n";
    } catch (const std::exception &e) {
        std::cerr << "kelvaris: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "kelvaris: unexpected error\n";
    }
    return EXIT_ERROR;
}
