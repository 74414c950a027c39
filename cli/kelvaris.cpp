// kelvaris: make keys, sign files and verify signatures from the command line.
//
//   kelvaris keygen -o NAME              NAME.pub and NAME.key
//   kelvaris sign -k NAME.key FILE       FILE.sig
//   kelvaris verify -p NAME.pub FILE     exit 0 good, 1 bad, 2 error
//   kelvaris pubkey -k NAME.key          the public key
//   kelvaris fingerprint NAME.pub        SHA256:...
//
// Signing and verifying go through the C++ interface; this file parses
// arguments, key_files.cpp reads and writes key and signature files through
// the key-file layer (files/files.hpp), passphrase.cpp asks for passphrases,
// and file_io.cpp moves bytes.
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/file_io.h"
#include "cli/key_files.h"
#include "cli/passphrase.h"
#include "sign/kelvaris.hpp"

#ifndef KELVARIS_VERSION
#error "KELVARIS_VERSION (the project version) must be defined by the build"
#endif

namespace {

using kelvaris::cli::display_name;
using kelvaris::cli::failure;
using kelvaris::cli::is_standard_stream;
using kelvaris::cli::write_standard_error;
using kelvaris::cli::write_standard_output;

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
  keygen -o NAME                     make a key pair: NAME.pub and NAME.key
  sign -k NAME.key [-o SIG] FILE     sign FILE: writes FILE.sig, or SIG
  verify -p NAME.pub FILE [SIG]      check FILE against FILE.sig, or SIG
  pubkey -k NAME.key [-o FILE]       the public key of a secret key
  fingerprint FILE                   the fingerprint of a public or secret key
  help [COMMAND]                     this text, or the help of COMMAND

'kelvaris COMMAND --help' describes one command, 'kelvaris --version' shows
the version. A FILE, key or signature argument of "-" means standard input
(for one argument at a time); "sign -o -" and "pubkey" write to standard
output. Every command takes -q (--quiet): no messages on success, for
scripts; errors and warnings are still shown.

Files (PEM text, as OpenSSL writes and reads them with the KELVARIS
provider):
  NAME.pub   public key: PEM "PUBLIC KEY" (SubjectPublicKeyInfo); give it
             to whoever verifies
  NAME.key   secret key: PEM "ENCRYPTED PRIVATE KEY" (PKCS#8, passphrase,
             scrypt and AES-256), created with mode 0600: keep it private
  FILE.sig   detached signature: 17088 raw bytes, or with sign --armor PEM
             text "KELVARIS SIGNATURE"
Raw key files (32-byte public keys, 64-byte secret keys, the byte strings of
the library's C interface) are read as well, and written with keygen --raw.

A key is named by its fingerprint: SHA256: and the base64 of the SHA-256 of
its public key's SubjectPublicKeyInfo. keygen and verify print it.

Passphrases are asked for on the terminal, or read from the first line of
--passphrase-file FILE. Without a terminal (in a script, in the background)
a command that needs a passphrase and has no --passphrase-file stops with
an error instead of waiting.

Existing files are replaced only with --force, and only regular files: a
symbolic link, directory, device or FIFO in the way is an error.

Exit status: 0 success (verify: good signature), 1 bad signature (verify
only), 2 usage error, a file that is missing, unreadable, of the wrong kind
or size, or cannot be written, a wrong passphrase, or a failed write to
standard output or standard error.
)";

constexpr std::string_view KEYGEN_HELP = R"(Usage: kelvaris keygen -o NAME [--force] [--no-passphrase | --passphrase-file FILE]
                       [--raw] [-q]

Makes a new key pair from the operating system's entropy and writes
  NAME.pub   the public key, PEM "PUBLIC KEY"
  NAME.key   the secret key, PEM "ENCRYPTED PRIVATE KEY", created with mode
             0600: PKCS#8 encrypted with the passphrase (PBES2: scrypt with
             N=16384, r=8, p=1 and a random salt; AES-256-CBC)
and prints the key's fingerprint. The passphrase is asked for twice on the
terminal, without echo, unless --passphrase-file gives it; it may not be
empty. Without a terminal and without --passphrase-file, keygen stops with
an error.

NAME may include a directory (-o keys/alice), but may not be one.
Existing files are not replaced unless --force is given, and never when they
are not regular files. Both files are written in full under temporary names
in the same directory, then renamed into place together: keygen replaces both
or neither, and an interrupted run leaves no partial key file. While the
secret key is replaced, the old one is kept as .NAME.key.old-XXXXXX and
removed once both new files are in place.

Options:
  -o, --output NAME         where to write the keys (required)
  -f, --force               replace existing key files
      --passphrase-file FILE  the passphrase: the first line of FILE,
                            without its newline ("-": standard input)
      --no-passphrase       write the secret key unencrypted (PEM
                            "PRIVATE KEY"), on purpose
      --raw                 write raw files instead: NAME.pub 32 bytes,
                            NAME.key 64 bytes (unencrypted)
  -q, --quiet               no message on success
  -h, --help                show this help
)";

constexpr std::string_view SIGN_HELP = R"(Usage: kelvaris sign -k NAME.key [-o SIG] [--armor] [--force]
                     [--passphrase-file FILE] [-q] FILE

Signs FILE (any size; "-" reads standard input) with the secret key and
writes the detached signature to FILE.sig: 17088 raw bytes, or with --armor
the same bytes as PEM text ("-----BEGIN KELVARIS SIGNATURE-----"). An
existing signature file is not replaced unless --force is given. The
signature is randomized with fresh entropy: signing twice gives two
different valid signatures.

The secret key may be encrypted (its passphrase is asked for on the
terminal, or read with --passphrase-file), unencrypted PKCS#8, or raw. A
wrong passphrase or a damaged key is an error; nothing is signed.

Options:
  -k, --key NAME.key        the secret key file (required)
  -o, --output SIG          write the signature to SIG instead ("-": standard
                            output; required when FILE is "-")
  -a, --armor               write the signature as PEM text
      --passphrase-file FILE  the key's passphrase: the first line of FILE
  -f, --force               replace an existing signature file (a regular
                            file)
  -q, --quiet               no message on success
  -h, --help                show this help
)";

constexpr std::string_view VERIFY_HELP = R"(Usage: kelvaris verify -p NAME.pub [-q] FILE [SIG]

Checks that SIG (default FILE.sig) is a signature of FILE under the public
key and prints the verdict with the key's fingerprint ("Good signature by
SHA256:..."). "-" for FILE or SIG reads standard input. The public key may
be PEM or 32 raw bytes, the signature raw or armored (sign --armor).

Exit status: 0 good signature, 1 bad signature, 2 usage or input error, or
a failed write of the verdict.

Options:
  -p, --public-key NAME.pub  the public key file (required)
  -q, --quiet                print only a bad signature's verdict
  -h, --help                 show this help
)";

constexpr std::string_view PUBKEY_HELP = R"(Usage: kelvaris pubkey -k NAME.key [-o FILE] [--raw] [--force]
                       [--passphrase-file FILE] [-q]

Writes the public key of a secret key: PEM "PUBLIC KEY", or 32 raw bytes
with --raw, to standard output or to FILE. An encrypted secret key needs its
passphrase (asked for on the terminal, or --passphrase-file).

Options:
  -k, --key NAME.key        the secret key file (required)
  -o, --output FILE         write to FILE instead of standard output
      --raw                 write the 32 raw bytes
      --passphrase-file FILE  the key's passphrase: the first line of FILE
  -f, --force               replace an existing FILE (a regular file)
  -q, --quiet               no message on success
  -h, --help                show this help
)";

constexpr std::string_view FINGERPRINT_HELP = R"(Usage: kelvaris fingerprint [--passphrase-file FILE] KEYFILE

Prints the fingerprint of the key in KEYFILE, a public or a secret key file
(PEM or raw): SHA256: and the base64 (without padding) of the SHA-256 of the
public key's DER SubjectPublicKeyInfo, the same as keygen and verify print.
The same key gives the same fingerprint whatever file it is in; the
fingerprint of an encrypted secret key needs its passphrase.

Options:
      --passphrase-file FILE  the key's passphrase: the first line of FILE
  -q, --quiet               accepted for symmetry; the fingerprint, the
                            command's result, is printed all the same
  -h, --help                show this help
)";

// The parsed command line of one command.
struct arguments {
    std::optional<std::string> output;
    std::optional<std::string> key;
    std::optional<std::string> public_key;
    std::optional<std::string> passphrase_file;
    bool force = false;
    bool no_passphrase = false;
    bool raw = false;
    bool armor = false;
    bool quiet = false;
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

int keygen(const arguments &args) {
    const std::string &name = required(args.output, "-o NAME");
    if (!args.operands.empty()) {
        throw usage_error("unexpected argument '" + args.operands.front() + "'");
    }
    if (is_standard_stream(name)) {
        throw usage_error("keygen writes two files; give a NAME, not \"-\"");
    }
    if (args.no_passphrase && args.passphrase_file) {
        throw usage_error("--no-passphrase and --passphrase-file exclude each other");
    }
    if (args.raw && args.passphrase_file) {
        throw usage_error("raw key files (--raw) cannot have a passphrase");
    }
    const kelvaris::cli::key_format format =
        args.raw ? kelvaris::cli::key_format::raw
                 : (args.no_passphrase ? kelvaris::cli::key_format::pem_plain
                                       : kelvaris::cli::key_format::pem_encrypted);
    const kelvaris::cli::key_pair_names names = kelvaris::cli::key_pair_file_names(name);
    // Checked again when the files move into place; checked now so that no
    // key is made (and no passphrase asked for) for nothing.
    for (const bool replace : {true, args.force}) {
        kelvaris::cli::check_output_target(names.secret_key, replace);
        kelvaris::cli::check_output_target(names.public_key, replace);
    }
    std::optional<kelvaris::cli::secret_bytes> passphrase;
    if (format == kelvaris::cli::key_format::pem_encrypted) {
        passphrase.emplace(passphrases(args).for_new_key(names.secret_key));
    }

    const kelvaris::key_pair kp = kelvaris::keypair();
    const kelvaris::cli::secret_bytes key_bytes = kelvaris::cli::encode_secret_key(
        kp.secret_key, format, passphrase ? &*passphrase : nullptr);
    passphrase.reset();
    kelvaris::cli::pending_file key_file(names.secret_key, key_bytes.bytes(), 0600, true);
    kelvaris::cli::pending_file pub_file(names.public_key,
                                         kelvaris::cli::encode_public_key(kp.public_key, format),
                                         0644, false);
    const std::string fingerprint = kelvaris::cli::fingerprint(kp.public_key);
    // The secret key first: if the public key cannot follow, the old secret
    // key is put back.
    kelvaris::cli::pending_file *const both[] = {&key_file, &pub_file};
    kelvaris::cli::install_together(both, args.force);
    inform(args, "Wrote public key " + names.public_key + " and secret key " + names.secret_key +
                     (format == kelvaris::cli::key_format::pem_encrypted ? ""
                                                                         : " (not encrypted)") +
                     "\nKey fingerprint: " + fingerprint + "\n");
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
    at_most_one_standard_input({&key_path, &file, passphrase_file(args)});
    const std::string sig_path = args.output.value_or(file + ".sig");
    const bool to_stdout = is_standard_stream(sig_path);

    // The output is checked before a passphrase is asked for, and again once
    // the key is read.
    const auto check_output = [&] {
        if (!to_stdout) {
            kelvaris::cli::check_output_target(sig_path, args.force);
        }
    };
    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::secret_key sk = kelvaris::cli::read_secret_key_file(
        key_path, [&](const std::string &shown) {
            check_output();
            return input.for_reading(shown);
        });
    check_output();
    const kelvaris::cli::message_file message(file);
    const kelvaris::signature sig = kelvaris::sign(message.bytes(), sk);
    const std::vector<std::uint8_t> sig_bytes = kelvaris::cli::encode_signature(sig, args.armor);

    if (to_stdout) {
        write_standard_output(sig_bytes);
        return EXIT_GOOD;
    }
    kelvaris::cli::pending_file out(sig_path, sig_bytes, 0644, false);
    out.install(args.force);
    inform(args, "Wrote signature " + sig_path + "\n");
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

    const kelvaris::public_key pk = kelvaris::cli::read_public_key_file(pub_path);
    const kelvaris::cli::message_file message(file);
    const kelvaris::signature sig = kelvaris::cli::read_signature_file(sig_path);
    const std::string fingerprint = kelvaris::cli::fingerprint(pk);

    if (kelvaris::verify(message.bytes(), sig, pk)) {
        inform(args, "Good signature by " + fingerprint + " on " + display_name(file) +
                         " (public key " + display_name(pub_path) + ")\n");
        return EXIT_GOOD;
    }
    // Shown even with -q: a bad signature is never silent.
    write_standard_output("BAD signature: " + display_name(sig_path) + " is not a signature of " +
                          display_name(file) + " by the key in " + display_name(pub_path) + " (" +
                          fingerprint + ")\n");
    return EXIT_BAD_SIGNATURE;
}

int pubkey(const arguments &args) {
    const std::string &key_path = required(args.key, "-k NAME.key");
    if (!args.operands.empty()) {
        throw usage_error("unexpected argument '" + args.operands.front() + "'");
    }
    at_most_one_standard_input({&key_path, passphrase_file(args)});
    const std::string out_path = args.output.value_or("-");
    const bool to_stdout = is_standard_stream(out_path);
    const auto check_output = [&] {
        if (!to_stdout) {
            kelvaris::cli::check_output_target(out_path, args.force);
        }
    };
    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::public_key pk =
        kelvaris::cli::read_secret_key_file(key_path, [&](const std::string &shown) {
            check_output();
            return input.for_reading(shown);
        }).public_key();
    check_output();
    const std::vector<std::uint8_t> bytes = kelvaris::cli::encode_public_key(
        pk, args.raw ? kelvaris::cli::key_format::raw : kelvaris::cli::key_format::pem_plain);
    if (to_stdout) {
        write_standard_output(bytes);
        return EXIT_GOOD;
    }
    kelvaris::cli::pending_file out(out_path, bytes, 0644, false);
    out.install(args.force);
    inform(args, "Wrote public key " + out_path + "\nKey fingerprint: " +
                     kelvaris::cli::fingerprint(pk) + "\n");
    return EXIT_GOOD;
}

int fingerprint(const arguments &args) {
    if (args.operands.size() != 1) {
        throw usage_error(args.operands.empty() ? "missing key FILE"
                                                : "fingerprint takes one key FILE");
    }
    const std::string &path = args.operands.front();
    at_most_one_standard_input({&path, passphrase_file(args)});
    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::public_key pk = kelvaris::cli::read_any_key_file(path, input.source());
    write_standard_output(kelvaris::cli::fingerprint(pk) + "\n");
    return EXIT_GOOD;
}

struct command {
    std::string_view name;
    std::string_view help;
    std::vector<option_rule> options;
    int (*run)(const arguments &);
};

const std::vector<command> &commands() {
    const option_rule quiet{'q', "quiet", nullptr, &arguments::quiet};
    const option_rule force{'f', "force", nullptr, &arguments::force};
    const option_rule pass_file{'\0', "passphrase-file", &arguments::passphrase_file, nullptr};
    const option_rule raw{'\0', "raw", nullptr, &arguments::raw};
    const option_rule key{'k', "key", &arguments::key, nullptr};
    const option_rule output{'o', "output", &arguments::output, nullptr};
    static const std::vector<command> all = {
        {"keygen", KEYGEN_HELP,
         {output, force, quiet, pass_file, raw,
          {'\0', "no-passphrase", nullptr, &arguments::no_passphrase}},
         keygen},
        {"sign", SIGN_HELP,
         {key, output, force, quiet, pass_file, {'a', "armor", nullptr, &arguments::armor}},
         sign},
        {"verify", VERIFY_HELP,
         {{'p', "public-key", &arguments::public_key, nullptr}, quiet},
         verify},
        {"pubkey", PUBKEY_HELP, {key, output, force, quiet, pass_file, raw}, pubkey},
        {"fingerprint", FINGERPRINT_HELP, {quiet, pass_file}, fingerprint},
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
        write_standard_error(MAIN_HELP);
        return EXIT_ERROR;
    }
    const std::string_view first = args[0];
    if (first == "-h" || first == "--help") {
        write_standard_output(MAIN_HELP);
        return EXIT_GOOD;
    }
    if (first == "--version") {
        if (args.size() > 1) {
            throw usage_error("--version takes no arguments");
        }
        write_standard_output("kelvaris " KELVARIS_VERSION "\n");
        return EXIT_GOOD;
    }
    if (first == "help") {
        if (args.size() == 1) {
            write_standard_output(MAIN_HELP);
            return EXIT_GOOD;
        }
        const command *c = find_command(args[1]);
        if (c == nullptr || args.size() > 2) {
            throw usage_error("no help on '" + std::string(args[1]) + "'");
        }
        write_standard_output(c->help);
        return EXIT_GOOD;
    }
    const command *c = find_command(first);
    if (c == nullptr) {
        throw usage_error("unknown command '" + std::string(first) + "'");
    }
    context = std::string(first) + " ";
    const arguments parsed = parse(args.subspan(1), c->options);
    if (parsed.help) {
        write_standard_output(c->help);
        return EXIT_GOOD;
    }
    return c->run(parsed);
}

// Runs the command; any error becomes a message on standard error and exit
// status 2.
int run_reporting_errors(std::span<char *const> args) {
    std::string context;
    try {
        return run(args, context);
    } catch (const usage_error &e) {
        write_standard_error(std::string("kelvaris: ") + e.what() + "\nTry 'kelvaris " + context +
                             "--help'.\n");
    } catch (const failure &e) {
        write_standard_error(std::string("kelvaris: ") + e.what() + "\n");
    } catch (const kelvaris::error &e) {
        write_standard_error(std::string(e.what()) + "\n");
    } catch (const std::bad_alloc &) {
        write_standard_error("kelvaris: out of memory\n");
    } catch (const std::exception &e) {
        write_standard_error(std::string("kelvaris: ") + e.what() + "\n");
    } catch (...) {
        write_standard_error("kelvaris: unexpected error\n");
    }
    return EXIT_ERROR;
}

}  // namespace

int main(int argc, char **argv) {
    kelvaris::cli::install_signal_handlers();
    const std::span<char *const> args(argv, static_cast<std::size_t>(argc));
    int status = run_reporting_errors(args.subspan(args.empty() ? 0 : 1));
    try {
        kelvaris::cli::close_standard_output();
    } catch (const failure &e) {
        write_standard_error(std::string("kelvaris: ") + e.what() + "\n");
        status = EXIT_ERROR;
    }
    // A message that could not be written (a warning, an error, help) is a
    // failure too, even if there is nowhere left to say so.
    if (kelvaris::cli::standard_error_failed()) {
        status = EXIT_ERROR;
    }
    return status;
}
