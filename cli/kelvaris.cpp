// kelvaris: make keys, sign files and verify signatures from the command line.
//
//   kelvaris keygen -o NAME              NAME.pub and NAME.key
//   kelvaris sign -k NAME.key FILE...    FILE.sig for each
//   kelvaris verify -p NAME.pub FILE...  exit 0 all good, 1 one bad, 2 error
//   kelvaris pubkey -k NAME.key          the public key
//   kelvaris fingerprint NAME.pub        SHA256:...
//
// Signing and verifying go through the C++ interface; this file parses
// arguments, key_files.cpp reads and writes key and signature files through
// the key-file layer (files/files.hpp), passphrase.cpp asks for passphrases,
// and file_io.cpp moves bytes.
#include <getopt.h>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <memory>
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

// These numbers are the process's exit status that scripts test, so their values are part of the
// interface. keygen, sign, pubkey and fingerprint return EXIT_GOOD or throw, and
// run_reporting_errors turns an exception into EXIT_ERROR; verify is the one command that returns
// EXIT_BAD_SIGNATURE.
constexpr int EXIT_GOOD = 0;
constexpr int EXIT_BAD_SIGNATURE = 1;
constexpr int EXIT_ERROR = 2;

// A wrong command line: reported with a pointer to the command's help.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The help texts are raw string literals printed exactly as they stand, line breaks included. A
// closing parenthesis directly followed by a double quote would end the literal early, so the text
// must not contain that pair.
constexpr std::string_view MAIN_HELP = R"(Usage: kelvaris COMMAND [OPTIONS] [ARGUMENTS]

Make post-quantum signature keys, sign files and verify signatures.

Commands:
  keygen -o NAME                     make a key pair: NAME.pub and NAME.key
  sign -k NAME.key FILE...           sign each FILE: writes FILE.sig
  verify -p NAME.pub FILE...         check each FILE against FILE.sig
  pubkey -k NAME.key [-o FILE]       the public key of a secret key
  fingerprint FILE                   the fingerprint of a public or secret key
  help [COMMAND]                     this text, or the help of COMMAND

'kelvaris COMMAND --help' describes one command, 'kelvaris --version' shows
the version. A FILE, key or signature argument of "-" means standard input
(for one argument at a time); "sign -o -" and "pubkey" write to standard
output, but never binary bytes to a terminal. Every command takes -q
(--quiet): no messages on success, for scripts; errors and warnings are
still shown. Short options may be grouped (-qf), long ones take
--option=VALUE and may be shortened to a unique prefix, and "--" ends the
options.

Files (PEM text; the keys as OpenSSL writes and reads them with the
KELVARIS provider):
  NAME.pub   public key: PEM "PUBLIC KEY" (SubjectPublicKeyInfo); give it
             to whoever verifies
  NAME.key   secret key: PEM "ENCRYPTED PRIVATE KEY" (PKCS#8, passphrase,
             scrypt and AES-256), created with mode 0600: keep it private
  FILE.sig   signature file: PEM text "KELVARIS FILE SIGNATURE" (with sign
             --binary the compact binary form), holding the namespace, the
             signer's key id and the trusted comment, all signed together
             with the SHA-512 of FILE
Raw key files (32-byte public keys, 64-byte secret keys, the byte strings of
the library's C interface) are read as well, and written with keygen --raw.

A key is named by its fingerprint: SHA256: and the base64 of the SHA-256 of
its public key's SubjectPublicKeyInfo. keygen and verify print it, and a
signature file holds it as the signer's key id.

Passphrases are asked for on the terminal, or read from the first line of
--passphrase-file FILE. Without a terminal (in a script, in the background)
a command that needs a passphrase and has no --passphrase-file stops with
an error instead of waiting.

Existing files are replaced only with --force, and only regular files: a
symbolic link, directory, device or FIFO in the way is an error, and so is
an output that is one of the command's inputs (under any name). Names are
shown with control and invisible characters escaped (ESC as \x1b, as in
bash's $'...').

Exit status: 0 success (verify: every signature good), 1 a bad signature
(verify only: at least one, whatever else failed), 2 (verify: none bad, but
a file could not be checked) a usage error, a file that is missing,
unreadable, of the wrong kind or size, or cannot be written, an output that
is an input, binary output to a terminal, a file that changed while it was
signed, a wrong passphrase, or a failed write to standard output or
standard error.
)";

// Reached through the help field of the keygen entry in commands(), both for "kelvaris help
// keygen" and for "kelvaris keygen --help". An option added to that entry does not appear here by
// itself; the text has to be edited too.
constexpr std::string_view KEYGEN_HELP = R"(Usage: kelvaris keygen -o NAME [--force] [--no-passphrase | --passphrase-file FILE]
                       [--raw] [-q]

Makes a new key pair from the operating system's entropy and writes
  NAME.pub   the public key, PEM "PUBLIC KEY"
  NAME.key   the secret key, PEM "ENCRYPTED PRIVATE KEY", created with mode
             0600: PKCS#8 encrypted with the passphrase (PBES2: scrypt with
             N=16384, r=8, p=32 and a random salt: about 0.8 s of work at
             every use of the key; AES-256-CBC)
and prints the key's fingerprint. The passphrase is asked for twice on the
terminal, without echo, unless --passphrase-file gives it; it may not be
empty. Without a terminal and without --passphrase-file, keygen stops with
an error.

NAME may include a directory (-o keys/alice), but may not be one.
Existing files are not replaced unless --force is given, and never when they
are not regular files or are the passphrase file. Both files are written in
full, without a name where the file system allows, then put into place
together: keygen replaces both or neither, and an interrupted run leaves no
partial key file. While the secret key is replaced, the old one is kept as
.NAME.key.old-XXXXXX and removed once both new files are in place. What a
run killed outright (kill -9, a crash) left beside NAME.key and NAME.pub
(.NAME.key.tmp-XXXXXX, .NAME.key.old-XXXXXX) is removed by the next keygen
of NAME, which names each file it removes; sign and pubkey warn of those
beside the key they read.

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

constexpr std::string_view SIGN_HELP = R"(Usage: kelvaris sign -k NAME.key [-n NAMESPACE] [-t COMMENT] [--binary]
                     [-o SIG] [--force] [--passphrase-file FILE] [-q] FILE...

Signs each FILE (any size, read once; "-" reads standard input) with the
secret key and writes its signature file FILE.sig: PEM text ("-----BEGIN
KELVARIS FILE SIGNATURE-----"), or with --binary the compact binary form.
The signature covers the SHA-512 of FILE together with
  the namespace        what the signature is for (-n; default "file"):
                       verify checks it, so a signature made for one
                       purpose is never taken for another;
  the signer's key id  the key's fingerprint, which verify shows;
  a trusted comment    text that verify shows (-t; by default
                       "file:NAME time:YYYY-MM-DDTHH:MM:SSZ", NAME the last
                       part of FILE's name, escaped as messages show names,
                       and the time in UTC; only "time:..." for "-").
Signatures of the earlier format (17088 raw bytes over the file itself) are
no longer written; verify --legacy still checks them.

The passphrase is asked for once, for all files, after every FILE is open
and every output checked. Every FILE.sig is written, or none: an existing
one is not replaced unless --force is given, and never when it is a FILE,
the key or the passphrase file. A FILE that changes while it is signed (its
size, modification or status change time, or the file under its name) is
an error, and then nothing is written. A binary signature is not written to
a terminal. Every signature is randomized with fresh entropy: signing twice
gives two different valid signatures.

The secret key may be encrypted (its passphrase is asked for on the
terminal, or read with --passphrase-file), unencrypted PKCS#8, or raw. A
wrong passphrase or a damaged key is an error; nothing is signed.

Options:
  -k, --key NAME.key        the secret key file (required)
  -n, --namespace NAME      what the signatures are for (default "file"): 1 to
                            64 of a-z, 0-9 and - . _ @ / +, starting with a
                            letter or digit ("git", "release@example.org")
  -t, --trusted-comment TEXT  the trusted comment of every signature: UTF-8,
                            at most 4096 bytes, no control characters (""
                            for none)
      --binary              write the compact binary form instead of text
  -a, --armor               write PEM text (the default)
  -o, --output SIG          write the signature to SIG instead, for a single
                            FILE ("-": standard output; required when FILE is
                            "-")
      --passphrase-file FILE  the key's passphrase: the first line of FILE
  -f, --force               replace existing signature files (regular files)
  -q, --quiet               no message on success
  -h, --help                show this help
)";

constexpr std::string_view VERIFY_HELP = R"(Usage: kelvaris verify -p NAME.pub [-n NAMESPACE] [-x SIG] [--legacy] [-q]
                       FILE...

Checks each FILE against its signature file FILE.sig (or SIG, given with
-x for a single FILE) under the public key, and prints one verdict per
FILE:
  Good signature by SHA256:... on FILE (public key NAME.pub, namespace
  file); trusted comment: time:... file:FILE
or a line starting "BAD signature:" that says why: the signature names
another key (both key ids are shown), was made for another namespace than
-n asks for (default "file"; both are shown), or does not hold (FILE, the
trusted comment or the signature was changed). "-" for a FILE or for SIG
reads standard input. Every FILE is read once, in constant memory, from a
pipe too.

Signatures of the earlier format (17088 raw bytes over the file itself, or
PEM "KELVARIS SIGNATURE") carry no namespace, so any raw signature by the
key over the same bytes (one made in a certificate, say) would pass for
one. They are refused as bad unless --legacy is given; then they are
checked as raw signatures of FILE, and
the verdict says "Good legacy signature" and that it carries no namespace.

Exit status: 0 every signature good; 1 at least one bad (whatever happened
to the others); 2 none bad, but a FILE or signature could not be checked
(missing, unreadable, damaged; the error names it), a usage or public key
error, or a failed write of a verdict.

Options:
  -p, --public-key NAME.pub  the public key file (required)
  -n, --namespace NAME       the namespace the signatures must be for
                             (default "file")
  -x, --signature SIG        the signature file of the one FILE
      --legacy               also accept signatures of the earlier format,
                             which carry no namespace
  -q, --quiet                print only the verdicts of bad signatures
  -h, --help                 show this help
)";

constexpr std::string_view PUBKEY_HELP = R"(Usage: kelvaris pubkey -k NAME.key [-o FILE] [--raw] [--force]
                       [--passphrase-file FILE] [-q]

Writes the public key of a secret key: PEM "PUBLIC KEY", or 32 raw bytes
with --raw, to standard output (not a terminal, for --raw) or to FILE, which
may not be the secret key or the passphrase file. An encrypted secret key
needs its passphrase (asked for on the terminal, or --passphrase-file).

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
    // An optional tells "not given" from "given", which the commands need for defaults and for
    // pairs of options that exclude each other. One struct serves all commands: parse() sets only
    // what the command's own rules name, and the rest keeps its default.
    std::optional<std::string> output;
    std::optional<std::string> key;
    std::optional<std::string> public_key;
    std::optional<std::string> passphrase_file;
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
    // The arguments that are neither options nor option values, in the order given; sign and
    // verify take each of them as a FILE.
    std::vector<std::string> operands;
};

// Binds one option to the member of arguments it fills in. Exactly one of value and flag must be
// non-null: parse() looks at flag first and otherwise goes through value without a check of its
// own.
struct option_rule {
    char short_name;        // '\0' for none
    const char *long_name;  // without "--"
    // A pointer to member names a field without an object, so the same table can be kept for the
    // whole run while parse() applies it to its own local arguments with out.*(rule->value).
    std::optional<std::string> arguments::*value;  // null for a flag
    bool arguments::*flag;
};

// getopt_long's code for the long option rules[i].
constexpr int LONG_OPTION = 256;

// The usage error for what getopt_long refused: code ':' for a missing
// value, '?' for an unknown option, an ambiguous abbreviation or a value
// given to a flag. `option` is getopt's optopt (the short option, the
// LONG_OPTION code of a long one, 0 for a long option it did not take) and
// `arg` the argument it came from.
usage_error refused_option(int code, int option, std::string_view arg,
                           std::span<const option_rule> rules) {
    // A long option's code is its index in rules plus LONG_OPTION, so 257 leads back to rules[1].
    // 'h' is the exception: parse() adds --help itself, outside rules, and indexing with it would
    // go out of range.
    const auto long_name = [&](int o) {
        return o == 'h' ? std::string("--help")
                        : "--" + std::string(rules[static_cast<std::size_t>(o - LONG_OPTION)].long_name);
    };
    // -h and --help share the code 'h', so the argument's own text decides which one was meant.
    // "--help=x" therefore counts as long and is reported as '--help', not '-h'.
    const bool is_long = option >= LONG_OPTION || (option == 'h' && arg.starts_with("--"));
    const std::string name =
        is_long ? long_name(option) : "-" + kelvaris::cli::escaped(std::string(1, static_cast<char>(option)));
    // The leading ':' in the short option string makes getopt_long return ':' for a missing value.
    // A bare "-o" at the end of the line gives "option '-o' needs a value".
    if (code == ':') {
        return usage_error("option '" + name + "' needs a value");
    }
    // The code is '?' here, yet the option was recognized, which leaves one cause: a flag was
    // written with a value. "--force=yes" ends here as "option '--force' takes no value".
    if (is_long) {
        return usage_error("option '" + name + "' takes no value");
    }
    // A nonzero code below LONG_OPTION is a short option that no rule has, such as the 'z' in
    // "-qz". It is taken from optopt and not from arg, because arg may hold a whole group of
    // letters.
    if (option != 0) {
        return usage_error("unknown option '" + name + "'");
    }
    // A long option that is unknown, or the abbreviation of several.
    const std::string_view given = arg.substr(0, arg.find('='));
    // What follows '=' was cut off above, so that a mistyped option does not repeat its value in
    // the message; with the dashes removed, the rest can be compared with the long names in rules.
    const std::string_view prefix = given.starts_with("--") ? given.substr(2) : given;
    std::string candidates;
    int count = 0;
    for (const option_rule &r : rules) {
        // An empty prefix would match every rule, so it is excluded and such an argument is
        // reported as plainly unknown. For rules named "raw" and "recurse", the prefix "r" would
        // build the list "--raw, --recurse" with a count of 2.
        if (!prefix.empty() && std::string_view(r.long_name).starts_with(prefix)) {
            candidates += (count++ == 0 ? "--" : ", --") + std::string(r.long_name);
        }
    }
    // Two or more matches mean the abbreviation was too short, and listing them shows the user how
    // to lengthen it. Otherwise the option is reported as unknown.
    if (count > 1) {
        return usage_error("ambiguous option '" + kelvaris::cli::escaped(given) + "' (" +
                           candidates + ")");
    }
    return usage_error("unknown option '" + kelvaris::cli::escaped(given) + "'");
}

// Parses one command's arguments (args[0] is the command) with getopt_long:
// short options may be grouped ("-qf", "-fk NAME.key", "-kNAME.key"), long
// ones take "--option VALUE" or "--option=VALUE" and may be abbreviated to a
// unique prefix, options and operands may come in any order, and "--" ends
// the options.
arguments parse(std::span<char *const> args, std::span<const option_rule> rules) {
    // A leading ':' tells a missing value (':') from an unknown option ('?').
    std::string short_options = ":h";
    // Filled in the same order as rules, because the position of an entry is what its code
    // encodes. Both the lookup after getopt_long and refused_option() depend on that.
    std::vector<struct option> long_options;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const option_rule &r = rules[i];
        if (r.short_name != '\0') {
            short_options += r.short_name;
            // A ':' after a letter tells getopt that the option takes a value. For keygen's rules
            // the finished string is ":ho:fq": -o takes a value, -f and -q do not, and the options
            // without a short name add nothing.
            if (r.value != nullptr) {
                short_options += ':';
            }
        }
        // The null pointer in the third place makes getopt_long return the fourth one, the code,
        // instead of storing it in a variable. Codes start at 256, above any single character, so
        // long and short options cannot be confused.
        long_options.push_back({r.long_name, r.value != nullptr ? required_argument : no_argument,
                                nullptr, LONG_OPTION + static_cast<int>(i)});
    }
    // Every command gets --help here and -h from the initial ":h", so a rule table must not use
    // the letter h or the name help again.
    long_options.push_back({"help", no_argument, nullptr, 'h'});
    // getopt_long finds the end of the table by an entry of zeros; without it, it would read past
    // the vector.
    long_options.push_back({nullptr, 0, nullptr, 0});

    // getopt_long permutes the array it is given: a copy of the pointers.
    std::vector<char *> argv(args.begin(), args.end());
    // Keeps the shape of main's argv, where the element after the last argument is null. argc
    // below is taken from args and does not count it.
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    // Stops getopt_long from printing its own messages; refused_option() words the error instead,
    // and run_reporting_errors() prints it with a pointer to the command's help.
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
            // After a refused long option, optind stands just past the argument it came from. The
            // bounds check covers the cases where there is no such element, and an empty text is
            // passed on instead.
            const char *arg = optind >= 1 && optind <= argc ? argv[static_cast<std::size_t>(optind - 1)] : "";
            throw refused_option(c, optopt, arg, rules);
        }
        // Parsing goes on after a request for help, so a wrong option later on the line is still
        // an error. run() looks at the flag only when the whole line has been parsed.
        if (c == 'h') {
            out.help = true;
            continue;
        }
        const option_rule *rule = nullptr;
        bool used_long = false;
        // The code leads straight back to the rule: for keygen, "--force" comes back as 257 and
        // selects rules[1]. getopt_long has already completed abbreviations, so "--forc" gives the
        // same code.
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
        // Names the option in the form the user chose, short or long. A long abbreviation is shown
        // completed, so an error about "--out=" speaks of '--output'.
        const std::string name = used_long ? std::string("--") + rule->long_name
                                           : std::string("-") + rule->short_name;
        // Giving a flag twice does no harm, as it only sets the same bool again. Options with a
        // value are stricter: a second one is refused below, because it would silently replace the
        // first.
        if (rule->flag != nullptr) {
            out.*(rule->flag) = true;
            continue;
        }
        // The text is copied out of the argument array. getopt_long has checked that a value is
        // present, but it lets an empty one through, as in "--output=" or -o ''.
        const std::string value = optarg != nullptr ? optarg : "";
        // An empty trusted comment is one: the signature then has none.
        if (value.empty() && rule->value != &arguments::trusted_comment) {
            throw usage_error("option '" + name + "' needs a non-empty value");
        }
        // "-o a -o b" stops here instead of letting the last one win. The optional serves as the
        // record of having been given, so an empty trusted comment counts as given too.
        if ((out.*(rule->value)).has_value()) {
            throw usage_error("option '" + name + "' given twice");
        }
        out.*(rule->value) = value;
    }
    // When getopt_long returns -1 it has moved the operands behind the options, and optind marks
    // the first of them. "sign a -k K b" leaves a and b here in that order, and whatever follows
    // "--" is included.
    for (int i = optind; i < argc; ++i) {
        out.operands.emplace_back(argv[static_cast<std::size_t>(i)]);
    }
    return out;
}

// Returns a reference into the arguments object, so the result is valid only as long as that
// object. There is no need to test for an empty string: parse() refuses empty values for the
// options that are passed here.
const std::string &required(const std::optional<std::string> &value, const char *option) {
    if (!value) {
        throw usage_error(std::string("missing ") + option);
    }
    return *value;
}

// Builds the error without throwing it; the caller writes the throw, so its control flow stays
// visible. The operand is escaped because it may hold control characters.
usage_error unexpected(const std::string &operand) {
    return usage_error("unexpected argument '" + kelvaris::cli::escaped(operand) + "'");
}

// Standard input can feed only one of a command's inputs.
void at_most_one_standard_input(std::initializer_list<const std::string *> inputs,
                                std::span<const std::string> more = {}) {
    // The pointers are null for options that were not given and are skipped; more holds the FILE
    // operands. "sign -k - -o s -" gives a count of 2 and is refused, since two readers of one
    // stream would each miss what the other had taken.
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
    // This text goes to standard output, the same place as "-o -" output. sign and pubkey
    // therefore return before any call to inform() when their result went there, so that no
    // message is mixed into the data.
    if (!args.quiet) {
        write_standard_output(text);
    }
}

// Without --passphrase-file the optional is empty, and passphrase_input then has to get the
// passphrase another way, from the terminal.
kelvaris::cli::passphrase_input passphrases(const arguments &args) {
    return kelvaris::cli::passphrase_input(args.passphrase_file);
}

// The pointer leads into args and must not outlive it. Null means that the option was not given,
// as at_most_one_standard_input() expects.
const std::string *passphrase_file(const arguments &args) {
    return args.passphrase_file ? &*args.passphrase_file : nullptr;
}

// The command's inputs besides its key and message: the passphrase file.
void add_passphrase_file(const arguments &args, kelvaris::cli::input_files &inputs) {
    // "-" is recorded too, by the identity of the file behind standard input. With
    // "--passphrase-file - < f", an output that would replace f is therefore still recognized as
    // an input.
    if (args.passphrase_file) {
        inputs.add(*args.passphrase_file, "the passphrase file");
    }
}

// Works from cheap checks to costly steps: the options, then both target names, then the
// passphrase, then the key, then two pending files that are installed together. A refusal before
// the passphrase step costs the user nothing.
int keygen(const arguments &args) {
    const std::string &name = required(args.output, "-o NAME");
    if (!args.operands.empty()) {
        throw unexpected(args.operands.front());
    }
    // "-" can mean one stream only, and there are two files to write. With the suffixes added it
    // would otherwise become files named "-.key" and "-.pub".
    if (is_standard_stream(name)) {
        throw usage_error("keygen writes two files; give a NAME, not \"-\"");
    }
    // --passphrase-file contradicts both ways of writing the key unencrypted. It is refused, not
    // ignored, so that nobody believes a plain key file to be protected.
    if (args.no_passphrase && args.passphrase_file) {
        throw usage_error("--no-passphrase and --passphrase-file exclude each other");
    }
    if (args.raw && args.passphrase_file) {
        throw usage_error("raw key files (--raw) cannot have a passphrase");
    }
    // --raw decides first, so "--raw --no-passphrase" is accepted and means raw. Encryption is
    // what happens when neither is given; an unencrypted key has to be asked for.
    const kelvaris::cli::key_format format =
        args.raw ? kelvaris::cli::key_format::raw
                 : (args.no_passphrase ? kelvaris::cli::key_format::pem_plain
                                       : kelvaris::cli::key_format::pem_encrypted);
    const kelvaris::cli::key_pair_names names = kelvaris::cli::key_pair_file_names(name);
    kelvaris::cli::input_files inputs;
    add_passphrase_file(args, inputs);
    // Checked again when the files move into place; checked now so that no
    // key is made (and no passphrase asked for) for nothing.
    for (const bool replace : {true, args.force}) {
        // Two rounds over both names, the first as if --force had been given, the second with the
        // real setting. An obstacle that --force cannot lift, on either name, is thus reported
        // before the advice to use --force could mislead.
        kelvaris::cli::check_output_target(names.secret_key, replace, inputs);
        kelvaris::cli::check_output_target(names.public_key, replace, inputs);
    }
    // Stays empty for the two unencrypted formats, for which encode_secret_key() gets a null
    // pointer further down. It is an optional so that it can be destroyed before the function
    // ends.
    std::optional<kelvaris::cli::secret_bytes> passphrase;
    if (format == kelvaris::cli::key_format::pem_encrypted) {
        passphrase.emplace(passphrases(args).for_new_key(display_name(names.secret_key)));
    }

    const kelvaris::key_pair kp = kelvaris::keypair();
    const kelvaris::cli::secret_bytes key_bytes = kelvaris::cli::encode_secret_key(
        kp.secret_key, format, passphrase ? &*passphrase : nullptr);
    // The passphrase has done its work once the key is encoded, so it is destroyed here and not
    // kept in memory while the files are written and moved.
    passphrase.reset();
    // The secret key's file gets mode 0600, for its owner alone; the public key's gets 0644,
    // readable by everyone. The names are not replaced yet: that is left to install_together().
    kelvaris::cli::pending_file key_file(names.secret_key, key_bytes.bytes(), 0600, true);
    kelvaris::cli::pending_file pub_file(names.public_key,
                                         kelvaris::cli::encode_public_key(kp.public_key, format),
                                         0644, false);
    const std::string fingerprint = kelvaris::cli::fingerprint(kp.public_key);
    // The secret key first: if the public key cannot follow, the old secret
    // key is put back.
    kelvaris::cli::pending_file *const both[] = {&key_file, &pub_file};
    // inputs goes in once more because the names may have come to lead elsewhere since the first
    // check; asking for a passphrase can take any length of time. The message follows only after
    // this call has returned, so it never announces files that were not installed.
    kelvaris::cli::install_together(both, args.force, inputs);
    inform(args, "Wrote public key " + display_name(names.public_key) + " and secret key " +
                     display_name(names.secret_key) +
                     (format == kelvaris::cli::key_format::pem_encrypted ? ""
                                                                         : " (not encrypted)") +
                     "\nKey fingerprint: " + fingerprint + "\n");
    return EXIT_GOOD;
}

// The namespace a sign or verify command uses, checked before any file is
// read.
std::string namespace_of(const arguments &args) {
    // Without -n both sign and verify use files::default_namespace, so signatures made and checked
    // without the option match. An explicit -n must be given the same way on both sides.
    std::string ns(args.namespace_name.value_or(std::string(kelvaris::files::default_namespace)));
    // The null pointer says that there is no trusted comment to look at. sign calls the same
    // function again with the comment when -t was given. A problem is a usage error, so the
    // message also points to the command's help.
    if (const auto problem = kelvaris::cli::signature_field_problem(ns, nullptr)) {
        throw usage_error(*problem);
    }
    return ns;
}

// The current time in UTC, as 2026-05-01T12:00:00Z.
std::string utc_now() {
    // Both calls can fail: gmtime_r returns null for a time it cannot represent, and strftime
    // returns 0 when the result does not fit. The usual text has 20 characters and a terminating
    // zero, well within the 32 bytes.
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        throw failure("cannot tell the time");
    }
    return text;
}

// The trusted comment of a signature made without -t: the time, then the
// last part of the file's name, which runs to the end (so that a name with
// spaces reads whole). The name is escaped as messages show it in a UTF-8
// locale, whatever the signer's locale, so that a comment holds no control
// characters and one file gets the same comment everywhere.
std::string default_trusted_comment(const std::string &file, const std::string &time) {
    // Standard input has no name worth signing, so only the time is given. For "docs/a b.txt" the
    // result is like "time:2026-05-01T12:00:00Z file:a b.txt".
    if (is_standard_stream(file)) {
        return "time:" + time;
    }
    const std::size_t slash = file.find_last_of('/');
    return "time:" + time + " file:" +
           kelvaris::cli::escaped_as_utf8(slash == std::string::npos ? file : file.substr(slash + 1));
}

// Signing many files keeps each open from the checks to its signature, and
// each new signature file open until all are in place: two descriptors a
// file, which may be more than the soft limit allows.
void allow_descriptors_for(std::size_t files) {
    struct rlimit limit {};
    // The 64 leaves room for the standard streams, the key and whatever else is open. 500 files
    // need 2 * 500 + 64 = 1064 descriptors, more than a soft limit of 1024; 480 files need exactly
    // 1024 and leave such a limit alone.
    const rlim_t wanted = 2 * static_cast<rlim_t>(files) + 64;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < wanted) {
        // An ordinary process may raise its soft limit as far as the hard one but not beyond,
        // hence the smaller of the two. A partial raise is still useful, and the soft limit is
        // never lowered here.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        // Where it cannot be raised, opening a file says so.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Reads are this large: enough that a read costs little beside hashing it.
constexpr std::size_t READ_CHUNK = std::size_t{256} * 1024;

// Feeds the whole of `in` to `take`, one piece at a time.
template <typename Take>
void stream_through(kelvaris::cli::input_stream &in, std::vector<std::uint8_t> &buffer, Take &&take) {
    // A count of 0 ends the loop, and read() also returns 0 for an empty buffer or a closed
    // stream. The buffer must therefore have a size, as READ_CHUNK gives it, or the input would
    // pass for an empty one. A short read, common with pipes, is just a smaller piece.
    while (const std::size_t got = in.read(buffer)) {
        take(std::span<const std::uint8_t>(buffer.data(), got));
    }
}

// Runs in phases whose order matters: check the options, open every input, check every output, get
// the passphrase, sign each file into a pending output, and install all of them at the end. An
// exception in any phase before the last leaves no new signature under its final name.
int sign(const arguments &args) {
    namespace files = kelvaris::files;
    const std::string &key_path = required(args.key, "-k NAME.key");
    const std::vector<std::string> &targets = args.operands;
    if (targets.empty()) {
        throw usage_error("missing FILE to sign");
    }
    // One SIG cannot hold the signatures of several files. This also ensures that "-o -" comes
    // with exactly one target, which the early return in the signing loop relies on.
    if (args.output && targets.size() > 1) {
        throw usage_error("-o SIG is for a single FILE; without it each FILE gets FILE.sig");
    }
    if (args.binary && args.armor) {
        throw usage_error("--armor and --binary exclude each other");
    }
    // Without -o the signature's name is made from FILE's, and for "-" that would be a file called
    // "-.sig".
    if (!args.output && std::find_if(targets.begin(), targets.end(), is_standard_stream) != targets.end()) {
        throw usage_error("give -o SIG when signing standard input");
    }
    at_most_one_standard_input({&key_path, passphrase_file(args)}, targets);
    const std::string ns = namespace_of(args);
    if (args.trusted_comment) {
        // Checked while nothing has been opened yet, so a comment that is not allowed costs no
        // passphrase prompt. An empty comment from -t "" is passed on as well; it is a valid
        // choice and not the same as leaving -t out.
        if (const auto problem = kelvaris::cli::signature_field_problem(ns, &*args.trusted_comment)) {
            throw usage_error(*problem);
        }
    }
    std::vector<std::string> sig_paths;
    for (const std::string &file : targets) {
        sig_paths.push_back(args.output.value_or(file + ".sig"));
        // The names are compared as each one is added, so "sign -k K a b a" stops at the second a,
        // whose "a.sig" is already in the list. Two outputs under one name could not both be
        // installed.
        if (std::count(sig_paths.begin(), sig_paths.end(), sig_paths.back()) > 1) {
            throw usage_error("'" + kelvaris::cli::escaped(file) + "' is given twice");
        }
    }
    // front() is valid because targets is not empty. "-" can only come from -o, as the names built
    // from a FILE all end in ".sig".
    const bool to_stdout = is_standard_stream(sig_paths.front());
    allow_descriptors_for(targets.size());

    // Every input is opened and every output checked before a passphrase is
    // asked for.
    kelvaris::cli::input_files inputs;
    // The key file is opened and its status recorded now, but it is decoded only after the output
    // checks. Registering key.status() ties the rule about inputs to the file that was really
    // opened, even if its name leads elsewhere later.
    const kelvaris::cli::key_file key(key_path, kelvaris::cli::MAX_KEY_FILE, "secret key");
    inputs.add(key_path, "the secret key", key.status());
    std::vector<kelvaris::cli::input_stream> contents;
    // Avoids moving streams that are already open as the vector grows. All of them stay open until
    // their turn, so what was checked here is what gets signed.
    contents.reserve(targets.size());
    for (const std::string &file : targets) {
        contents.emplace_back(file);
        inputs.add(file, "the file to sign", contents.back().status());
    }
    add_passphrase_file(args, inputs);
    if (to_stdout) {
        // There is no file to replace here, but standard output may itself be redirected to one of
        // the inputs, so the list of inputs is passed all the same.
        kelvaris::cli::check_standard_output(
            args.binary, "a binary signature is not written there; leave out --binary for PEM text, or give -o FILE",
            inputs);
    } else {
        for (const std::string &sig_path : sig_paths) {
            // Runs after the last input has been registered. Checked inside the loop above, an
            // output could have been accepted although a FILE further along the command line is
            // that same file.
            kelvaris::cli::check_output_target(sig_path, args.force, inputs);
        }
    }

    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::secret_key sk = kelvaris::cli::decode_secret_key(key, input.source());
    // The same for every signature, so it is built once. It names the signer for people who look
    // at the file.
    const std::string untrusted =
        "signature by " + kelvaris::cli::fingerprint(sk.public_key());
    std::vector<std::uint8_t> buffer(READ_CHUNK);
    std::vector<std::unique_ptr<kelvaris::cli::pending_file>> outputs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        kelvaris::cli::input_stream &content = contents[i];
        // Each file gets its own signer, and without -t its own time: a long run gives the later
        // files later times. An empty -t is a value, so value_or() keeps it instead of falling
        // back to the default.
        files::file_signer signer(
            sk, ns, args.trusted_comment.value_or(default_trusted_comment(targets[i], utc_now())));
        stream_through(content, buffer, [&signer](std::span<const std::uint8_t> piece) {
            signer.update(piece);
        });
        // A file that changed while it was read may have been signed in parts
        // of two versions, or in part.
        content.check_unchanged(targets.size() > 1 ? "no signature written, for any FILE"
                                                   : "no signature written");
        // Must come after check_unchanged(), which calls fstat() on this descriptor and would fail
        // on a closed one. Closing here also frees descriptors as the loop goes on, instead of
        // holding every input to the end.
        content.close();
        files::file_signature sig = signer.finish();
        // Set after finish() has made the signature, so the signature cannot cover it. Nothing
        // that matters to a verifier belongs in this text; the trusted comment is the place for
        // that.
        sig.untrusted_comment = untrusted;
        const std::vector<std::uint8_t> bytes = kelvaris::cli::encode_file_signature(sig, args.binary);
        if (to_stdout) {
            // Written only after the whole input has been read and found unchanged, so a failed
            // run puts no signature on standard output. The return skips the installation and the
            // messages, and loses no work because there is just one target.
            write_standard_output(bytes);
            return EXIT_GOOD;
        }
        // Each pending file lives on the heap, so its address stays the same while the vector
        // grows; the pointers collected below depend on that. outputs owns them and must last
        // until install_together() has returned.
        outputs.push_back(std::make_unique<kelvaris::cli::pending_file>(sig_paths[i], bytes, 0644, false));
    }
    std::vector<kelvaris::cli::pending_file *> all;
    for (const auto &out : outputs) {
        all.push_back(out.get());
    }
    kelvaris::cli::install_together(all, args.force, inputs);
    for (const std::string &sig_path : sig_paths) {
        // Reported only now that all signatures are in place. A message inside the loop could
        // announce a file that a later failure keeps from being installed.
        inform(args, "Wrote signature " + display_name(sig_path) + "\n");
    }
    return EXIT_GOOD;
}

// What checking one file gave: a verdict line, good or bad.
struct verdict {
    // False by default, so a verdict that nobody filled in counts as bad. check_file() sets both
    // members by position in braces, so their order must stay as it is.
    bool good = false;
    std::string line;
};

// Checks `file` against the signature file `sig_path` under `pk`.
// Throws failure when the check cannot be made (a file missing, unreadable,
// damaged).
verdict check_file(const arguments &args, const std::string &file, const std::string &sig_path,
                   const kelvaris::public_key &pk, const std::string &ns,
                   std::vector<std::uint8_t> &buffer) {
    namespace files = kelvaris::files;
    const std::string shown_file = display_name(file);
    const std::string shown_sig = display_name(sig_path);
    // public_key may be used without a check because verify() has already passed it through
    // required().
    const std::string shown_pub = display_name(*args.public_key);
    const std::string fingerprint = kelvaris::cli::fingerprint(pk);
    // FILE is opened before its signature is read, so when both are missing the error names FILE.
    // It is read only after the signature is known, which lets a pipe be checked in one pass.
    kelvaris::cli::input_stream content(file);
    kelvaris::cli::signature_file sig;
    try {
        sig = kelvaris::cli::read_signature_file(sig_path);
    } catch (const failure &e) {
        // `verify FILE SIG`, as earlier versions took it, now checks SIG as a
        // second FILE.
        const bool looks_signed = file.ends_with(".sig") || file.ends_with(".asc");
        // The hint appears only when the signature's name was derived and nothing exists under it.
        // For "verify -p K a a.sig" the second FILE is a.sig, its signature would be a.sig.sig,
        // and the user probably meant -x a.sig. Any other failure is passed on unchanged.
        if (!args.signature && looks_signed && !kelvaris::cli::exists(sig_path)) {
            throw failure(std::string(e.what()) +
                          ("; to check a file against a signature file of another name, "
                                      "give -x SIG FILE (earlier versions took FILE SIG)"));
        }
        throw;
    }

    if (sig.earlier) {
        // This is a bad verdict, not a failure, so it counts towards exit status 1. It comes
        // before any of FILE is read, as the content could not change the answer.
        if (!args.legacy) {
            return {false, "BAD signature: " + shown_sig +
                               " is a raw signature of the earlier format, which carries no "
                               "namespace: it is not taken for a file signature (--legacy "
                               "checks it as a raw signature of the file)"};
        }
        // Verification reads the message once, so a raw signature streams
        // too: its message digest begins with the signature, known first.
        kelvaris::verifier raw(*sig.earlier, pk);
        stream_through(content, buffer, [&raw](std::span<const std::uint8_t> piece) {
            raw.update(piece);
        });
        // The line says "Good legacy signature" so that neither a reader nor a script takes it for
        // a verdict that also vouches for a namespace and a trusted comment.
        if (raw.valid()) {
            return {true, "Good legacy signature by " + fingerprint + " on " + shown_file +
                              " (public key " + shown_pub +
                              "): a raw signature of the earlier format, which carries no "
                              "namespace and no trusted comment"};
        }
        return {false, "BAD signature: " + shown_sig + " is not a signature of " + shown_file +
                           " by the key in " + shown_pub + " (" + fingerprint +
                           "; a raw signature of the earlier format, checked with --legacy)"};
    }

    // read_signature_file() must have filled in file whenever earlier is empty; nothing tests it
    // here. The reference points into sig, which lives until the function returns.
    const files::file_signature &fs = *sig.file;
    // An optional, because construction can throw and has to happen inside the try block, while
    // the verifier is still needed after it.
    std::optional<files::file_verifier> verifier;
    try {
        verifier.emplace(fs, pk, ns);
    } catch (const files::error &e) {
        // A wrong key or namespace shows before any content is read, and each is a verdict with
        // its own explanation. Other reasons mean that the signature could not be checked, so they
        // become a failure and count as unchecked, not as bad.
        if (e.reason() == files::reason::wrong_key) {
            return {false, "BAD signature: " + shown_sig + " is by another key: it names " +
                               files::fingerprint(fs.key_id) + ", the key in " + shown_pub +
                               " is " + fingerprint};
        }
        if (e.reason() == files::reason::wrong_namespace) {
            // The namespace is escaped because it comes from a file whose signature has not been
            // checked at this point; it must not be able to send control characters to the
            // terminal.
            return {false, "BAD signature: " + shown_sig + " was made for the namespace \"" +
                               kelvaris::cli::escaped(fs.namespace_name) + "\", not \"" +
                               kelvaris::cli::escaped(ns) + "\" (the one asked for)"};
        }
        throw failure(shown_sig + ": " + kelvaris::cli::shown_text(e.what()));
    }
    stream_through(content, buffer, [&verifier](std::span<const std::uint8_t> piece) {
        verifier->update(piece);
    });
    std::string comment;
    try {
        // finish() hands over the trusted comment only if the signature holds and throws
        // otherwise. The comment is therefore shown in good verdicts alone, never in the bad one
        // below.
        comment = verifier->finish();
    } catch (const files::error &e) {
        if (e.reason() != files::reason::bad_signature) {
            throw failure(shown_sig + ": " + kelvaris::cli::shown_text(e.what()));
        }
        return {false, "BAD signature: " + shown_sig + " is not a signature of " + shown_file +
                           " by the key in " + shown_pub + " (" + fingerprint +
                           "): the file, the trusted comment or the signature was changed"};
    }
    return {true, "Good signature by " + fingerprint + " on " + shown_file + " (public key " +
                      shown_pub + ", namespace " + kelvaris::cli::escaped(ns) +
                      "); trusted comment: " + kelvaris::cli::shown_text(comment)};
}

// Gives each FILE one verdict or one error and goes on to the next, so a single run reports on all
// of them. The exit status is worked out from the two counts at the end.
int verify(const arguments &args) {
    const std::string &pub_path = required(args.public_key, "-p NAME.pub");
    const std::vector<std::string> &targets = args.operands;
    if (targets.empty()) {
        throw usage_error("missing FILE to verify");
    }
    if (args.signature && targets.size() > 1) {
        throw usage_error("-x SIG is for a single FILE; without it each FILE is checked against FILE.sig");
    }
    // As in sign, the derived name for "-" would be "-.sig", which says nothing about the data on
    // standard input, so the signature has to be named.
    if (!args.signature && std::find_if(targets.begin(), targets.end(), is_standard_stream) != targets.end()) {
        throw usage_error("give -x SIG when the file comes from standard input");
    }
    at_most_one_standard_input({&pub_path, args.signature ? &*args.signature : nullptr}, targets);
    const std::string ns = namespace_of(args);
    // Outside the loop's try block on purpose: without a usable public key no file can be checked,
    // so a failure ends the command with status 2 before the first verdict.
    const kelvaris::public_key pk = kelvaris::cli::read_public_key_file(pub_path);

    // One buffer serves every file, so memory use depends neither on the number of files nor on
    // their size.
    std::vector<std::uint8_t> buffer(READ_CHUNK);
    std::size_t bad = 0;
    std::size_t unchecked = 0;
    for (const std::string &file : targets) {
        verdict v;
        try {
            // value_or() chooses between the SIG from -x, allowed with a single FILE only, and
            // FILE with ".sig" added. Only failure is caught, so other exceptions end the command.
            v = check_file(args, file, args.signature.value_or(file + ".sig"), pk, ns, buffer);
        } catch (const failure &e) {
            // The other files are checked all the same.
            write_standard_error(std::string("kelvaris: ") + e.what() + "\n");
            ++unchecked;
            continue;
        }
        // A bad verdict is shown even with -q: it is never silent. A verdict
        // that cannot be written ends the command (exit status 2).
        if (!v.good || !args.quiet) {
            // Outside the try block above, so a failed write is not mistaken for a file that could
            // not be checked; it leaves verify() as an exception.
            write_standard_output(v.line + "\n");
        }
        bad += v.good ? 0 : 1;
    }
    // A bad signature outweighs a file that could not be checked. One good, one bad and one
    // missing file give bad = 1 and unchecked = 1, hence status 1; with only the good and the
    // missing one the status is 2.
    return bad > 0 ? EXIT_BAD_SIGNATURE : (unchecked > 0 ? EXIT_ERROR : EXIT_GOOD);
}

// Opens the key and checks the output before the key is decoded, so a refused output never costs a
// passphrase prompt. Only the public half is kept: the decoded secret key is a temporary that is
// gone at the end of its statement.
int pubkey(const arguments &args) {
    const std::string &key_path = required(args.key, "-k NAME.key");
    if (!args.operands.empty()) {
        throw unexpected(args.operands.front());
    }
    at_most_one_standard_input({&key_path, passphrase_file(args)});
    // Standard output is the default here, unlike for keygen and sign, so "-o -" and no -o at all
    // behave alike.
    const std::string out_path = args.output.value_or("-");
    const bool to_stdout = is_standard_stream(out_path);

    kelvaris::cli::input_files inputs;
    const kelvaris::cli::key_file key(key_path, kelvaris::cli::MAX_KEY_FILE, "secret key");
    inputs.add(key_path, "the secret key", key.status());
    add_passphrase_file(args, inputs);
    if (to_stdout) {
        kelvaris::cli::check_standard_output(
            args.raw, "a raw key is not written there; leave out --raw for PEM text, or give -o FILE",
            inputs);
    } else {
        // Done before the prompt to fail early. The name may change its meaning while the user
        // types, so install() below gets force and inputs again.
        kelvaris::cli::check_output_target(out_path, args.force, inputs);
    }

    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::public_key pk =
        kelvaris::cli::decode_secret_key(key, input.source()).public_key();
    const std::vector<std::uint8_t> bytes = kelvaris::cli::encode_public_key(
        pk, args.raw ? kelvaris::cli::key_format::raw : kelvaris::cli::key_format::pem_plain);
    if (to_stdout) {
        write_standard_output(bytes);
        return EXIT_GOOD;
    }
    kelvaris::cli::pending_file out(out_path, bytes, 0644, false);
    out.install(args.force, inputs);
    inform(args, "Wrote public key " + display_name(out_path) + "\nKey fingerprint: " +
                     kelvaris::cli::fingerprint(pk) + "\n");
    return EXIT_GOOD;
}

// Takes a public or a secret key through decode_any_key(). It writes no file, so unlike the other
// commands that read a key it keeps no list of inputs to protect.
int fingerprint(const arguments &args) {
    if (args.operands.size() != 1) {
        throw usage_error(args.operands.empty() ? "missing key FILE"
                                                : "fingerprint takes one key FILE");
    }
    const std::string &path = args.operands.front();
    at_most_one_standard_input({&path, passphrase_file(args)});
    const kelvaris::cli::key_file key(path, kelvaris::cli::MAX_KEY_FILE, "key");
    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::public_key pk = kelvaris::cli::decode_any_key(key, input.source());
    // Written directly and not through inform(), because this line is the command's result and has
    // to appear even with -q.
    write_standard_output(kelvaris::cli::fingerprint(pk) + "\n");
    return EXIT_GOOD;
}

// Ties a command's name to its help text, its options and its function. A new command needs an
// entry in commands() to be found; its options need members in arguments to store into.
struct command {
    std::string_view name;
    std::string_view help;
    std::vector<option_rule> options;
    int (*run)(const arguments &);
};

const std::vector<command> &commands() {
    // Rules shared by several commands are written once, so an option has the same letter, name
    // and target wherever it is accepted. An option missing from a command's list is refused by
    // parse() as unknown.
    const option_rule quiet{'q', "quiet", nullptr, &arguments::quiet};
    const option_rule force{'f', "force", nullptr, &arguments::force};
    const option_rule pass_file{'\0', "passphrase-file", &arguments::passphrase_file, nullptr};
    const option_rule raw{'\0', "raw", nullptr, &arguments::raw};
    const option_rule key{'k', "key", &arguments::key, nullptr};
    const option_rule output{'o', "output", &arguments::output, nullptr};
    const option_rule namespace_name{'n', "namespace", &arguments::namespace_name, nullptr};
    // Built on the first call and kept for the rest of the run, which is why find_command() may
    // return a pointer into it and parse() may take a span of a command's options.
    static const std::vector<command> all = {
        {"keygen", KEYGEN_HELP,
         {output, force, quiet, pass_file, raw,
          {'\0', "no-passphrase", nullptr, &arguments::no_passphrase}},
         keygen},
        {"sign", SIGN_HELP,
         {key, namespace_name, {'t', "trusted-comment", &arguments::trusted_comment, nullptr},
          {'\0', "binary", nullptr, &arguments::binary},
          {'a', "armor", nullptr, &arguments::armor}, output, force, quiet, pass_file},
         sign},
        {"verify", VERIFY_HELP,
         {{'p', "public-key", &arguments::public_key, nullptr}, namespace_name,
          {'x', "signature", &arguments::signature, nullptr},
          {'\0', "legacy", nullptr, &arguments::legacy}, quiet},
         verify},
        {"pubkey", PUBKEY_HELP, {key, output, force, quiet, pass_file, raw}, pubkey},
        {"fingerprint", FINGERPRINT_HELP, {quiet, pass_file}, fingerprint},
    };
    return all;
}

// The name must match exactly: long options may be shortened, commands may not. Null means that
// there is no such command, and each caller turns that into its own usage error.
const command *find_command(std::string_view name) {
    for (const command &c : commands()) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// args starts after the program's name. context is an output for the caller: it still holds the
// command's name when an exception leaves this function, so the hint after a usage error can name
// the right help.
int run(std::span<char *const> args, std::string &context) {
    if (args.empty()) {
        // Nothing was asked for, so the help goes to standard error with an error status. A script
        // that pipes the output onwards does not mistake it for a result.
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
        write_standard_output("kelvaris " KELVARIS_VERSION "\nhashing backend: " +
                              std::string(kelvaris_backend_name()) + " (CPU features: " +
                              kelvaris_cpu_features() + ")\n");
        return EXIT_GOOD;
    }
    if (first == "help") {
        if (args.size() == 1) {
            write_standard_output(MAIN_HELP);
            return EXIT_GOOD;
        }
        // args[1] exists here, as a lone "help" has returned above. help, --help and --version are
        // handled in this function and have no entry in commands(), so "help help" is an error.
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
    // Set only for a command that exists. A wrong option to sign then leads to "Try 'kelvaris sign
    // --help'", while an unknown command leaves it empty and the hint reads "Try 'kelvaris
    // --help'".
    context = std::string(first) + " ";
    const arguments parsed = parse(args, c->options);
    // Comes before the command runs, so "kelvaris sign --help" works without -k or a FILE. The
    // options on the line must still be valid, as parse() has already thrown for those that are
    // not.
    if (parsed.help) {
        write_standard_output(c->help);
        return EXIT_GOOD;
    }
    return c->run(parsed);
}

// Runs the command; any error becomes a message on standard error and exit
// status 2.
int run_reporting_errors(std::span<char *const> args) {
    // Declared outside the try block so that the handler for usage_error can still read what run()
    // stored in it.
    std::string context;
    try {
        // The handlers below go from special to general. usage_error and bad_alloc both derive
        // from std::exception, so that handler has to stay behind them or they would lose their
        // own messages.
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
    // Comes first, so that the handlers are in place before a command creates files or asks for a
    // passphrase.
    kelvaris::cli::install_signal_handlers();
    const std::span<char *const> args(argv, static_cast<std::size_t>(argc));
    // Leaves out the program's name. argc can be 0 when a caller passes no arguments at all, and
    // subspan(1) of an empty span would be out of range, hence the test.
    int status = run_reporting_errors(args.subspan(args.empty() ? 0 : 1));
    try {
        // Some write errors show only when output is closed, for instance on a full disk, so
        // success cannot be claimed earlier. A failure replaces the command's status with 2, even
        // the 1 that verify returns for a bad signature.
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
