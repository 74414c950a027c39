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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/display.h"
#include "cli/program.h"
#include "sign/kelvaris.hpp"

#ifndef KELVARIS_VERSION
#error "KELVARIS_VERSION (the project version) must be defined by the build"
#endif

namespace kelvaris::cli {

namespace {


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
one. They cannot be checked as file signatures (exit status 2, the
message naming --legacy) unless --legacy is given; then they are checked
as raw signatures of FILE, and the verdict says "Good legacy signature" and
that it carries no namespace.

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


constexpr std::string_view PASSWD_HELP = R"(Usage: kelvaris passwd [-k NAME.key] [--passphrase-file FILE]
                       [--new-passphrase-file FILE | --no-passphrase] [-q]

Gives the secret key a new passphrase: an encrypted key gets another one, an
unencrypted key (PEM or raw) its first; with --no-passphrase the key is
written unencrypted. The old passphrase is asked for on the terminal (or
read with --passphrase-file), the new one twice (or read with
--new-passphrase-file). The new file is written in full beside the old one,
which stays under its name until the new one replaces it (mode 0600).

Options:
  -k, --key NAME.key        the secret key file (default: $KELVARIS_KEY, else
                            ~/.config/kelvaris/default.key)
      --passphrase-file FILE  the key's passphrase now: the first line of FILE
      --new-passphrase-file FILE  the new passphrase: the first line of FILE
      --no-passphrase       write the key unencrypted (PEM "PRIVATE KEY")
  -q, --quiet               no message on success
  -h, --help                show this help
)";

constexpr std::string_view SHORT_USAGE = R"(Usage: kelvaris COMMAND [OPTIONS] [ARGUMENTS]
Commands: keygen, sign, verify, pubkey, fingerprint, passwd, help.
Try 'kelvaris --help' for more, 'kelvaris COMMAND --help' for a command.
)";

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
    const option_rule namespace_name{'n', "namespace", &arguments::namespace_name, nullptr};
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
         {{'p', "public-key", &arguments::public_key, nullptr},
          {'K', "keyring", &arguments::keyring, nullptr}, namespace_name,
          {'x', "signature", &arguments::signature, nullptr},
          {'\0', "legacy", nullptr, &arguments::legacy}, quiet},
         verify},
        {"pubkey", PUBKEY_HELP, {key, output, force, quiet, pass_file, raw}, pubkey},
        {"fingerprint", FINGERPRINT_HELP, {quiet, pass_file}, fingerprint},
        {"passwd", PASSWD_HELP,
         {key, pass_file, {'\0', "new-passphrase-file", &arguments::new_passphrase_file, nullptr},
          {'\0', "no-passphrase", nullptr, &arguments::no_passphrase}, quiet},
         passwd},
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
        write_standard_error(SHORT_USAGE);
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
