// verify: one verdict per file, good or bad, and the exit status of them all.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "cli/command.h"
#include "cli/defaults.h"
#include "cli/display.h"
#include "cli/key_files.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

namespace {

// What checking one file gave: a verdict line, good or bad.
struct verdict {
    bool good = false;
    std::string line;
};

// The verdict on a signature made for another namespace than `ns`.
verdict other_namespace(const std::string &shown_sig, const kelvaris::files::file_signature &fs,
                        const std::string &ns) {
    return {false, "BAD signature: " + shown_sig + " was made for the namespace \"" +
                       escaped(fs.namespace_name) + "\", not \"" + escaped(ns) +
                       "\" (the one asked for)"};
}

// Whom a signature may be by: the one public key of -p, or the keyring of
// -K.
struct signers {
    std::optional<kelvaris::public_key> key;
    std::string key_path;
    std::optional<kelvaris::files::keyring> ring;
    std::string ring_path;
};

// Checks `file` against the signature file `sig_path` under a keyring.
verdict check_with_keyring(const std::string &file, const std::string &sig_path,
                           const kelvaris::files::file_signature &fs,
                           const kelvaris::files::keyring &ring, const std::string &ring_path,
                           const std::string &ns, input_stream &content,
                           std::vector<std::uint8_t> &buffer) {
    namespace files = kelvaris::files;
    const std::string shown_sig = display_name(sig_path);
    const files::keyring_entry *signer = nullptr;
    try {
        signer = &ring.signer_of(fs, ns);
    } catch (const files::keyring_error &e) {
        // A signer the keyring does not know, or not for this purpose: not
        // a signature to rely on.
        return {false, "BAD signature: " + shown_sig + " is " + shown_text(e.what())};
    }
    const std::string who = shown_text(signer->principal) + " (" + fingerprint(signer->key) + ")";
    const std::string where = display_name(ring_path) + ":" + std::to_string(signer->line);
    std::string comment;
    try {
        files::file_verifier verifier(fs, signer->key, ns);
        stream_through(content, buffer, [&verifier](std::span<const std::uint8_t> piece) {
            verifier.update(piece);
        });
        comment = verifier.finish();
    } catch (const files::error &e) {
        if (e.reason() == files::reason::wrong_namespace) {
            return other_namespace(shown_sig, fs, ns);
        }
        if (e.reason() != files::reason::bad_signature) {
            throw failure(shown_sig + ": " + shown_text(e.what()));
        }
        return {false, "BAD signature: " + shown_sig + " is not a signature of " +
                           display_name(file) + " by " + who + ", " + where +
                           ": the file, the trusted comment or the signature was changed"};
    }
    return {true, "Good signature by " + who + " on " + display_name(file) + " (keyring " + where +
                      ", namespace " + escaped(ns) + "); trusted comment: " + shown_text(comment)};
}

// Checks `file` against the signature file `sig_path` under the key or
// keyring of `who`. Throws failure when the check cannot be made (a file
// missing, unreadable, damaged).
verdict check_file(const arguments &args, const std::string &file, const std::string &sig_path,
                   const signers &who, const std::string &ns, std::vector<std::uint8_t> &buffer) {
    namespace files = kelvaris::files;
    const std::string shown_file = display_name(file);
    const std::string shown_sig = display_name(sig_path);
    kelvaris::cli::input_stream content(file);
    kelvaris::cli::signature_file sig;
    try {
        sig = kelvaris::cli::read_signature_file(sig_path);
    } catch (const failure &e) {
        // `verify FILE SIG`, as earlier versions took it, now checks SIG as a
        // second FILE.
        const bool looks_signed = file.ends_with(".sig") || file.ends_with(".asc");
        if (!args.signature && looks_signed && !kelvaris::cli::exists(sig_path)) {
            throw failure(std::string(e.what()) +
                          ("; to check a file against a signature file of another name, "
                                      "give -x SIG FILE (earlier versions took FILE SIG)"));
        }
        throw;
    }

    if (who.ring) {
        if (sig.earlier) {
            throw failure(shown_sig + ": a raw signature of the earlier format, which names no "
                                      "key and no namespace: a keyring cannot check it (-p "
                                      "NAME.pub --legacy can)");
        }
        return check_with_keyring(file, sig_path, *sig.file, *who.ring, who.ring_path, ns,
                                  content, buffer);
    }
    const kelvaris::public_key &pk = *who.key;
    const std::string shown_pub = display_name(who.key_path);
    const std::string fingerprint = kelvaris::cli::fingerprint(pk);
    if (sig.earlier) {
        // Verification reads the message once, so a raw signature streams
        // too: its message digest begins with the signature, known first.
        kelvaris::verifier raw(*sig.earlier, pk);
        stream_through(content, buffer, [&raw](std::span<const std::uint8_t> piece) {
            raw.update(piece);
        });
        const bool holds = raw.valid();
        if (!args.legacy) {
            // Not taken for a file signature, as asked: that cannot be
            // checked (exit status 2), whether or not it holds as a raw one.
            // Bytes that are no raw signature of FILE by the key at all are
            // not a signature file.
            if (holds) {
                throw failure(shown_sig + ": a raw signature of the earlier format (of " +
                              shown_file + " by the key in " + shown_pub +
                              "), which carries no namespace: it cannot be checked as a file "
                              "signature; --legacy checks it as a raw signature of the file");
            }
            throw failure(shown_sig + ": not a KELVARIS signature file: neither a file "
                          "signature nor a raw signature of the earlier format of " +
                          shown_file + " by the key in " + shown_pub);
        }
        if (holds) {
            return {true, "Good legacy signature by " + fingerprint + " on " + shown_file +
                              " (public key " + shown_pub +
                              "): a raw signature of the earlier format, which carries no "
                              "namespace and no trusted comment"};
        }
        return {false, "BAD signature: " + shown_sig + " is not a signature of " + shown_file +
                           " by the key in " + shown_pub + " (" + fingerprint +
                           "; a raw signature of the earlier format, checked with --legacy)"};
    }

    const files::file_signature &fs = *sig.file;
    std::optional<files::file_verifier> verifier;
    try {
        verifier.emplace(fs, pk, ns);
    } catch (const files::error &e) {
        if (e.reason() == files::reason::wrong_key) {
            return {false, "BAD signature: " + shown_sig + " is by another key: it names " +
                               files::fingerprint(fs.key_id) + ", the key in " + shown_pub +
                               " is " + fingerprint};
        }
        if (e.reason() == files::reason::wrong_namespace) {
            return other_namespace(shown_sig, fs, ns);
        }
        throw failure(shown_sig + ": " + kelvaris::cli::shown_text(e.what()));
    }
    stream_through(content, buffer, [&verifier](std::span<const std::uint8_t> piece) {
        verifier->update(piece);
    });
    std::string comment;
    try {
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

}  // namespace

int verify(const arguments &args) {
    if (args.public_key && args.keyring) {
        throw usage_error("-p NAME.pub and -K KEYRING exclude each other");
    }
    if (args.keyring && args.legacy) {
        throw usage_error("--legacy checks raw signatures, which name no key: give -p NAME.pub");
    }
    signers who;
    if (args.keyring) {
        who.ring_path = *args.keyring;
    } else if (args.public_key) {
        who.key_path = *args.public_key;
    } else {
        std::string why_not;
        const std::optional<default_file> d = default_public_key(why_not);
        if (!d) {
            throw usage_error("missing -p NAME.pub or -K KEYRING (no default public key: " +
                              why_not + ")");
        }
        who.key_path = d->path;
    }
    const std::string &pub_path = args.keyring ? who.ring_path : who.key_path;
    const std::vector<std::string> &targets = args.operands;
    if (targets.empty()) {
        throw usage_error("missing FILE to verify");
    }
    if (args.signature && targets.size() > 1) {
        throw usage_error("-x SIG is for a single FILE; without it each FILE is checked against FILE.sig");
    }
    if (!args.signature && std::find_if(targets.begin(), targets.end(), is_standard_stream) != targets.end()) {
        throw usage_error("give -x SIG when the file comes from standard input");
    }
    at_most_one_standard_input({&pub_path, args.signature ? &*args.signature : nullptr}, targets);
    const std::string ns = namespace_of(args);
    if (args.keyring) {
        who.ring = read_keyring_file(who.ring_path);
    } else {
        who.key = read_public_key_file(who.key_path);
    }
    const bool on_terminal = ::isatty(STDOUT_FILENO) == 1;

    std::vector<std::uint8_t> buffer(READ_CHUNK);
    std::size_t bad = 0;
    std::size_t unchecked = 0;
    for (const std::string &file : targets) {
        verdict v;
        try {
            v = check_file(args, file, args.signature.value_or(file + ".sig"), who, ns, buffer);
        } catch (const failure &e) {
            // The other files are checked all the same.
            write_standard_error(std::string("kelvaris: ") + e.what() + "\n");
            ++unchecked;
            continue;
        }
        // A bad verdict is shown even with -q: it is never silent. A verdict
        // that cannot be written ends the command (exit status 2).
        if (!v.good || !args.quiet) {
            // On a terminal, in lines that fit it; in full, on one line,
            // for scripts.
            write_standard_output((on_terminal ? wrapped_for_terminal(v.line) : v.line) + "\n");
        }
        bad += v.good ? 0 : 1;
    }
    return bad > 0 ? EXIT_BAD_SIGNATURE : (unchecked > 0 ? EXIT_ERROR : EXIT_GOOD);
}

}  // namespace kelvaris::cli
