/*
 * Loads key, signature and keyring files into memory, decodes them through the files layer, and
 * encodes new contents as bytes for the commands to write. A key_file holds the bytes of one path
 * under a size limit; the decode functions parse them later, while the read functions for public
 * keys, signatures and keyrings do both steps at once. Errors the layer raises while reading
 * become failure messages that name the file. Where a passphrase may be needed, the retry loop
 * sits inside that translation, because it has to see the layer's own error reason. Git signatures
 * use the layer's armor with its label swapped on the way out and back.
 */
#include "cli/key_files.h"

#include <sys/stat.h>

#include "cli/display.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/leftovers.h"
#include "cli/terminal.h"

namespace kelvaris::cli {

namespace {

namespace files = kelvaris::files;

// Any permission bit for group or others triggers the warning: 0640 leaves 0040 after the mask and
// warns, 0600 leaves 0 and does not. Pipes and terminals are skipped, since their mode says
// nothing about a stored key.
void warn_if_readable(const std::string &path, mode_t mode) {
    if (S_ISREG(mode) && (mode & (S_IRWXG | S_IRWXO)) != 0) {
        const std::string shown = display_name(path);
        write_standard_error("kelvaris: warning: " + shown +
                             " can be read by other users; 'chmod 600 " + shown +
                             "' restricts it\n");
    }
}

// Runs `read`, turning the key-file layer's refusal into the tool's failure
// with the file's name in front; where a secret key was given for a public
// one, the message says how to get its public key. The layer's message may
// quote the file (a PEM label), so it is escaped as names are.
template <typename F>
auto named(const std::string &shown, bool public_wanted, F &&read) -> decltype(read()) {
    // Only files::error is translated; other exceptions pass through unchanged.
    try {
        return read();
    } catch (const files::error &e) {
        std::string message = shown + ": " + escaped(e.what());
        if (public_wanted && e.reason() == files::reason::wrong_kind &&
            e.found() == files::kind::secret_key) {
            message += "; 'kelvaris pubkey -k " + shown + "' writes its public key";
        }
        throw failure(message);
    }
}

// The layer's passphrase, asked of `source` for the file `shown`.
files::passphrase asked(const passphrase_source &source, const std::string &shown) {
    // Nothing is asked yet: the layer calls the lambda if it meets an encrypted key. Both captures
    // are references, so the result must not outlive `source` or `shown`.
    return files::passphrase([&source, &shown] { return source.ask(shown); });
}

// Runs `read` (which asks `source` for the passphrase of `shown` when the
// key is encrypted) again after a wrong passphrase, as often as the source
// allows, saying so on standard error.
template <typename F>
auto with_tries(const passphrase_source &source, const std::string &shown, F &&read)
    -> decltype(read()) {
    // With tries = 3, the first two wrong passphrases print the notice and loop, and the third is
    // rethrown; with the default of 1 there is no second try. Any other reason is rethrown at
    // once. Each round parses the same bytes in memory again, so this works for standard input
    // too.
    for (int attempt = 1;; ++attempt) {
        try {
            return read();
        } catch (const files::error &e) {
            if (e.reason() != files::reason::wrong_passphrase || attempt >= source.tries) {
                throw;
            }
            write_standard_error("kelvaris: " + shown + ": wrong passphrase or damaged key; "
                                 "try again\n");
        }
    }
}

}  // namespace

key_pair_names key_pair_file_names(const std::string &name) {
    struct stat st {};
    // `name` must not be empty, since back() needs a last character. A trailing slash is refused
    // even if no such directory exists. A failing stat() counts as acceptable, because a new key's
    // NAME normally does not exist.
    const bool slash = name.back() == '/';
    if (slash || (::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        const std::string shown = display_name(name);
        throw failure(shown + (slash ? ": names a directory" : ": is a directory") +
                      "; give the keys a name in it, as in -o " + shown + (slash ? "" : "/") +
                      "NAME");
    }
    return {name + ".pub", name + ".key"};
}

std::vector<std::uint8_t> encode_public_key(const kelvaris::public_key &pk, key_format format) {
    if (format == key_format::raw) {
        return {pk.bytes().begin(), pk.bytes().end()};
    }
    const std::string pem = files::to_pem(pk);
    return {pem.begin(), pem.end()};
}

secret_bytes encode_secret_key(const kelvaris::secret_key &sk, key_format format,
                               const secret_bytes *passphrase) {
    // raw and pem_plain ignore the passphrase. Only pem_encrypted leaves the switch, to reach the
    // null check, so a missing passphrase throws and never yields an unencrypted key.
    switch (format) {
    case key_format::raw:
        return secret_bytes(sk.bytes());
    case key_format::pem_plain:
        return files::to_pem(sk);
    case key_format::pem_encrypted:
        break;
    }
    if (passphrase == nullptr) {
        throw failure("no passphrase for the encrypted key");
    }
    return files::to_pem(sk, passphrase->bytes());
}

std::vector<std::uint8_t> encode_file_signature(const files::file_signature &sig, bool binary) {
    if (binary) {
        return files::to_binary(sig);
    }
    const std::string text = files::to_armor(sig);
    return {text.begin(), text.end()};
}

namespace {

constexpr std::string_view FILE_LABEL = "KELVARIS FILE SIGNATURE";
constexpr std::string_view GIT_LABEL = "SIGNED MESSAGE";

// `text` with the armor's BEGIN and END lines under label `to` instead of
// `from`; nothing when `text` is not one block under `from`, from its first
// byte.
std::optional<std::string> relabelled(std::string_view text, std::string_view from,
                                      std::string_view to) {
    // The match is exact: a carriage return in either line, or anything after the END line, gives
    // nothing. The size test keeps the subtraction below from wrapping. Under "SIGNED MESSAGE" the
    // two lines take 31 + 29 = 60 bytes, so a text of 1000 bytes has a body of 940, which is
    // copied unchanged.
    const std::string begin = "-----BEGIN " + std::string(from) + "-----\n";
    const std::string end = "-----END " + std::string(from) + "-----\n";
    if (!text.starts_with(begin) || !text.ends_with(end) || text.size() < begin.size() + end.size()) {
        return std::nullopt;
    }
    const std::string_view body = text.substr(begin.size(), text.size() - begin.size() - end.size());
    return "-----BEGIN " + std::string(to) + "-----\n" + std::string(body) + "-----END " +
           std::string(to) + "-----\n";
}

}  // namespace

std::vector<std::uint8_t> encode_git_signature(const files::file_signature &sig) {
    // Works on a copy so that the caller's signature keeps its comment. The comment has to go
    // because relabelled() accepts only text whose first byte starts the BEGIN line.
    files::file_signature bare = sig;
    bare.untrusted_comment.clear();
    const std::optional<std::string> text = relabelled(files::to_armor(bare), FILE_LABEL, GIT_LABEL);
    if (!text) {
        throw failure("cannot write the signature as git keeps it");
    }
    return {text->begin(), text->end()};
}

files::file_signature read_git_signature(std::span<const std::uint8_t> bytes,
                                         const std::string &shown) {
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // The reverse of encode_git_signature: the layer's own label is put back so that its ordinary
    // armor parser can read the block.
    const std::optional<std::string> armor = relabelled(text, GIT_LABEL, FILE_LABEL);
    if (!armor) {
        throw failure(shown + ": not a KELVARIS signature of git: it is not one block of "
                              "\"-----BEGIN SIGNED MESSAGE-----\" text");
    }
    try {
        return files::file_signature_from_armor(*armor);
    } catch (const files::error &e) {
        throw failure(shown + ": " + shown_text(e.what()));
    }
}

files::keyring read_keyring_file(const std::string &path) {
    const key_file file(path, MAX_KEYRING_FILE, "keyring");
    try {
        // The parser is given the display name to put in its messages, so no name is added in
        // front below, unlike in the other readers.
        return files::keyring::parse(file.bytes(), display_name(path));
    } catch (const files::keyring_error &e) {
        throw failure(shown_text(e.what()));
    }
}

std::optional<std::string> signature_field_problem(std::string_view namespace_name,
                                                   const std::string *trusted_comment) {
    // The layer checks both fields whenever it encodes them; a signature of
    // zeros is never written anywhere.
    static const std::vector<std::uint8_t> zeros(kelvaris::signature::size);
    try {
        // Encodes a throwaway signature purely to see whether the layer throws; the bytes are
        // discarded. A null trusted comment is tested as an empty one.
        const files::file_signature probe{std::string(namespace_name), {},
                                          trusted_comment != nullptr ? *trusted_comment : "",
                                          {}, kelvaris::signature(zeros)};
        (void)files::to_binary(probe);
    } catch (const kelvaris::error &e) {
        // The layer quotes what it refuses as printable ASCII.
        return shown_text(e.what());
    }
    return std::nullopt;
}

std::string fingerprint(const kelvaris::public_key &pk) { return files::fingerprint(pk); }

key_file::key_file(const std::string &path, std::size_t limit, const std::string &kind)
    : path_(path) {
    small_file file = read_small_file(path, limit);
    bytes_ = secret_bytes(file.bytes);
    // The plain buffer is wiped right after the copy, and before the length check, so that neither
    // path out of the constructor leaves the file's content in it.
    kelvaris::detail::wipe(file.bytes.data(), file.bytes.size());
    status_ = file.status;
    if (file.longer) {
        throw failure(display_name(path) + ": not a KELVARIS " + kind +
                      " file: it has more than " + std::to_string(limit) + " bytes");
    }
}

kelvaris::public_key read_public_key_file(const std::string &path) {
    const key_file file(path, MAX_KEY_FILE, "public key");
    // Passing true adds the hint about the pubkey command when the file turns out to hold a secret
    // key.
    return named(display_name(path), true, [&] { return files::read_public_key(file.bytes()); });
}

signature_file read_signature_file(const std::string &path) {
    const key_file file(path, MAX_SIGNATURE_FILE, "signature");
    const std::string shown = display_name(path);
    try {
        return {files::read_file_signature(file.bytes()), std::nullopt};
    } catch (const files::error &e) {
        // Only one error falls through: the layer recognised a signature of the earlier format.
        // The same bytes are then parsed again as that format, so a returned signature_file has
        // exactly one of its two members set.
        if (e.reason() != files::reason::wrong_kind || e.found() != files::kind::signature) {
            throw failure(shown + ": " + shown_text(e.what()));
        }
    }
    return {std::nullopt, named(shown, false, [&] { return files::read_signature(file.bytes()); })};
}

kelvaris::secret_key decode_secret_key(const key_file &file, const passphrase_source &passphrase) {
    const std::string shown = display_name(file.path());
    // with_tries must stay inside named: the other way round, a wrong passphrase would already be
    // a failure when it reached the loop and would not be retried.
    kelvaris::secret_key sk = named(shown, false, [&] {
        return with_tries(passphrase, shown, [&] {
            return files::read_secret_key(file.bytes(), asked(passphrase, shown));
        });
    });
    // Both warnings come only after the key has decoded, so a file that is refused draws neither.
    // The mode is the one recorded when the file was read, not that of whatever has the name now.
    warn_if_readable(file.path(), file.status().st_mode);
    warn_of_leftovers(file.path());
    return sk;
}

// Accepts either kind of key, so there is no hint about a wrong kind, and it gives none of the
// warnings that decode_secret_key does.
kelvaris::public_key decode_any_key(const key_file &file, const passphrase_source &passphrase) {
    const std::string shown = display_name(file.path());
    return named(shown, false, [&] {
        return with_tries(passphrase, shown,
                          [&] { return files::read_key(file.bytes(), asked(passphrase, shown)); });
    });
}

}  // namespace kelvaris::cli
