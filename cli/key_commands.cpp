// keygen, pubkey, fingerprint and passwd: the commands of key files.
#include <optional>

#include "cli/command.h"
#include "cli/display.h"
#include "cli/key_files.h"
#include "cli/output.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

int keygen(const arguments &args) {
    const std::string &name = required(args.output, "-o NAME");
    if (!args.operands.empty()) {
        throw unexpected(args.operands.front());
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
    // Raw output takes precedence: --raw together with --no-passphrase passes the checks above and
    // gives raw files. With neither flag set, the secret key is encrypted.
    const kelvaris::cli::key_format format =
        args.raw ? kelvaris::cli::key_format::raw
                 : (args.no_passphrase ? kelvaris::cli::key_format::pem_plain
                                       : kelvaris::cli::key_format::pem_encrypted);
    // A NAME of "id" gives id.pub and id.key. A NAME that is a directory throws here, before any
    // target is checked.
    const kelvaris::cli::key_pair_names names = kelvaris::cli::key_pair_file_names(name);
    kelvaris::cli::input_files inputs;
    add_passphrase_file(args, inputs);
    // Checked again when the files move into place; checked now so that no
    // key is made (and no passphrase asked for) for nothing.
    for (const bool replace : {true, args.force}) {
        // The first pass, with replace true, can raise only objections that hold even when
        // replacing is allowed, and it raises them for both names. The second pass then applies
        // args.force. A target that no flag could make usable is therefore reported before one
        // that merely exists already.
        kelvaris::cli::check_output_target(names.secret_key, replace, inputs);
        kelvaris::cli::check_output_target(names.public_key, replace, inputs);
    }
    std::optional<kelvaris::cli::secret_bytes> passphrase;
    if (format == kelvaris::cli::key_format::pem_encrypted) {
        // The optional stays empty for the other two formats. encode_secret_key is then given
        // null, which it accepts for every format but pem_encrypted.
        passphrase.emplace(passphrases(args).for_new_key(display_name(names.secret_key)));
    }

    const kelvaris::key_pair kp = kelvaris::keypair();
    const kelvaris::cli::secret_bytes key_bytes = kelvaris::cli::encode_secret_key(
        kp.secret_key, format, passphrase ? &*passphrase : nullptr);
    // Ends the passphrase's life as soon as the key is encoded, instead of holding it in memory
    // through the file writes and messages below.
    passphrase.reset();
    kelvaris::cli::pending_file key_file(names.secret_key, key_bytes.bytes(), 0600, true);
    kelvaris::cli::pending_file pub_file(names.public_key,
                                         kelvaris::cli::encode_public_key(kp.public_key, format),
                                         0644, false);
    // Computed before the files are installed, so that an exception here leaves the existing files
    // alone. The call must be qualified: inside its own initializer the plain name already means
    // this string, not the function.
    const std::string fingerprint = kelvaris::cli::fingerprint(kp.public_key);
    // The secret key first: if the public key cannot follow, the old secret
    // key is put back.
    kelvaris::cli::pending_file *const both[] = {&key_file, &pub_file};
    kelvaris::cli::install_together(both, args.force, inputs);
    inform(args, "Wrote public key " + display_name(names.public_key) + " and secret key " +
                     display_name(names.secret_key) +
                     (format == kelvaris::cli::key_format::pem_encrypted ? ""
                                                                         : " (not encrypted)") +
                     "\nKey fingerprint: " + fingerprint + "\n");
    return EXIT_GOOD;
}

// The namespace a sign or verify command uses, checked before any file is

int pubkey(const arguments &args) {
    const std::string key_path = secret_key_path(args);
    if (!args.operands.empty()) {
        throw unexpected(args.operands.front());
    }
    // The key and the passphrase may each be named "-", but standard input can supply only one of
    // them: the key is read to its end before any passphrase is asked for.
    at_most_one_standard_input({&key_path, passphrase_file(args)});
    const std::string out_path = args.output.value_or("-");
    const bool to_stdout = is_standard_stream(out_path);

    kelvaris::cli::input_files inputs;
    // The key is read before the output is checked because inputs needs its fstat() result.
    // Decoding, which may ask for a passphrase, waits until the output target has passed its
    // check.
    const kelvaris::cli::key_file key(key_path, kelvaris::cli::MAX_KEY_FILE, "secret key");
    inputs.add(key_path, "the secret key", key.status());
    add_passphrase_file(args, inputs);
    if (to_stdout) {
        kelvaris::cli::check_standard_output(
            args.raw, "a raw key is not written there; leave out --raw for PEM text, or give -o FILE",
            inputs);
    } else {
        kelvaris::cli::check_output_target(out_path, args.force, inputs);
    }

    const kelvaris::cli::passphrase_input input = passphrases(args);
    // The decoded secret key is a temporary that ends with this statement; only the public half is
    // kept in pk.
    const kelvaris::public_key pk =
        kelvaris::cli::decode_secret_key(key, input.source()).public_key();
    // pem_plain stands for PEM in general here. encode_public_key tells only raw from the rest, as
    // a public key is not encrypted.
    const std::vector<std::uint8_t> bytes = kelvaris::cli::encode_public_key(
        pk, args.raw ? kelvaris::cli::key_format::raw : kelvaris::cli::key_format::pem_plain);
    // Returns before the "Wrote public key" report, so with no -o, or with "-o -", the command
    // gives the key alone.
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

// Takes a public or a secret key file, and needs a passphrase only when the key turns out to be an
// encrypted secret one. The name comes from the single operand, not from the option that pubkey
// and passwd use.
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
    write_standard_output(kelvaris::cli::fingerprint(pk) + "\n");
    return EXIT_GOOD;
}

// Changes, adds or removes the passphrase of a secret key file. An unencrypted key never triggers
// the question for the old passphrase, so the command can also encrypt a plain key. Every step
// that can fail on bad input, such as a wrong old passphrase or a missing new one, comes before
// install(), and until then the old file keeps its name and content.
int passwd(const arguments &args) {
    const std::string key_path = secret_key_path(args);
    if (!args.operands.empty()) {
        throw unexpected(args.operands.front());
    }
    if (is_standard_stream(key_path)) {
        throw usage_error("passwd writes the key file anew; give its name, not \"-\"");
    }
    if (args.no_passphrase && args.new_passphrase_file) {
        throw usage_error("--no-passphrase and --new-passphrase-file exclude each other");
    }
    const std::string *new_file = args.new_passphrase_file ? &*args.new_passphrase_file : nullptr;
    // The key's own name is not in this list because "-" was refused for it above.
    at_most_one_standard_input({passphrase_file(args), new_file});
    // The key is rewritten in place, on purpose: it is the one output that
    // is an input. The passphrase files are not replaced.
    input_files inputs;
    add_passphrase_file(args, inputs);
    if (new_file != nullptr) {
        inputs.add(*new_file, "the new passphrase file");
    }
    const key_file key(key_path, MAX_KEY_FILE, "secret key");
    // Replacement is allowed here whatever args.force says, since the key file has to exist
    // already for this command to work.
    check_output_target(key_path, true, inputs);

    const passphrase_input old_input = passphrases(args);
    const kelvaris::secret_key sk = decode_secret_key(key, old_input.source());
    // raw is never chosen, so a key read from 64 raw bytes is written back as PEM.
    const key_format format = args.no_passphrase ? key_format::pem_plain : key_format::pem_encrypted;
    std::optional<secret_bytes> passphrase;
    if (format == key_format::pem_encrypted) {
        // Built only after the old key has been decoded, so a wrong old passphrase ends the
        // command before a new one is asked for.
        const passphrase_input new_input(args.new_passphrase_file);
        passphrase.emplace(new_input.for_new_key(display_name(key_path), true));
    }
    const secret_bytes bytes = encode_secret_key(sk, format, passphrase ? &*passphrase : nullptr);
    passphrase.reset();
    // Written in full beside the old file, which stays under its name until
    // the new one replaces it in one rename.
    pending_file out(key_path, bytes.bytes(), 0600, true);
    out.install(true, inputs);
    inform(args, "Wrote secret key " + display_name(key_path) +
                     (format == key_format::pem_encrypted ? " (encrypted with the new passphrase)"
                                                          : " (not encrypted)") +
                     "\n");
    return EXIT_GOOD;
}

}  // namespace kelvaris::cli
