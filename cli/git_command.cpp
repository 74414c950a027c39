// kelvaris-git: signs and verifies for git, as the program of its x509
// signature format (gpg.format=x509, gpg.x509.program=kelvaris-git). Git
// runs it as
//
//   kelvaris-git --status-fd=2 -bsau KEY          sign standard input
//   kelvaris-git --status-fd=1 --verify SIG -     check SIG of standard input
//
// and reads the lines "[GNUPG:] ..." of the status protocol that it
// understands from the status descriptor; what the program writes to
// standard error is what `git verify-commit` and `git log --show-signature`
// show. The signature is a file signature for the namespace "git", so git
// signatures are never valid as file signatures nor the other way round,
// armored under the label that git requires of x509 signatures.
//
// Verification takes the signer from the keyring of trusted signers
// (defaults.h: $KELVARIS_KEYRING, else CONFIG/keyring); its principal is
// the signer git shows (%GS). Verdicts, as git's %G? shows them:
//   G  a good signature by a key of the keyring allowed for "git"
//      (TRUST_FULLY), exit 0;
//   U  a good signature by a key of the keyring that may not sign for
//      "git" (TRUST_UNDEFINED), exit 1;
//   B  a signature that does not hold (BADSIG), exit 1;
//   E  a signature by a key that is not in the keyring (ERRSIG and
//      NO_PUBKEY), or one that cannot be read, exit 2.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/defaults.h"
#include "cli/display.h"
#include "cli/key_files.h"
#include "cli/manual_text.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

namespace {

namespace files = kelvaris::files;

constexpr std::string_view GIT_NAMESPACE = "git";

// The status descriptor: git's pipe, written line by line.
class status_stream {
public:
    explicit status_stream(int fd) : fd_(fd) {}
    void line(const std::string &text) {
        const std::string l = "[GNUPG:] " + text + "\n";
        write_all(fd_, std::span(reinterpret_cast<const std::uint8_t *>(l.data()), l.size()),
                  "the status stream");
    }

private:
    int fd_;
};

struct git_arguments {
    int status_fd = -1;
    std::optional<std::string> sign_key;  // -bsau KEY
    std::optional<std::string> verify;    // --verify SIG
    std::vector<std::string> operands;
    bool help = false;
};

git_arguments parse_git(std::span<char *const> args) {
    git_arguments out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        const auto value = [&](std::string_view what) {
            if (i + 1 >= args.size()) {
                throw usage_error("option '" + escaped(what) + "' needs a value");
            }
            return std::string(args[++i]);
        };
        if (a == "-h" || a == "--help") {
            out.help = true;
        } else if (a.starts_with("--status-fd=")) {
            const std::string_view n = a.substr(12);
            if (n != "1" && n != "2") {
                throw usage_error("--status-fd is 1 or 2, not '" + escaped(n) + "'");
            }
            out.status_fd = n == "1" ? 1 : 2;
        } else if (a.starts_with("--keyid-format=")) {
            // gpg's own option, which some versions of git pass: the key
            // ids are fingerprints here, whatever it asks.
        } else if (a == "--verify") {
            out.verify = value(a);
        } else if (a.size() > 1 && a[0] == '-' && a[1] != '-' &&
                   a.find_first_not_of("bsau", 1) == std::string_view::npos) {
            // -b (detached), -s (sign), -a (armor), -u KEY, grouped as git
            // gives them.
            if (a.find('s') == std::string_view::npos || a.find('u') == std::string_view::npos) {
                throw usage_error("signing takes -bsau KEY");
            }
            out.sign_key = value(a);
        } else if (a.starts_with("-") && a != "-") {
            throw usage_error("unknown option '" + escaped(a) + "'");
        } else {
            out.operands.emplace_back(a);
        }
    }
    return out;
}

std::string utc_date(std::time_t t) {
    std::tm parts{};
    char text[16] = "";
    ::gmtime_r(&t, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The secret key to sign with: KEY when it names a file, else the default.
std::string signing_key_path(const std::string &key) {
    if (exists(key)) {
        return key;
    }
    std::string why_not;
    if (const std::optional<default_file> d = default_secret_key(why_not)) {
        return d->path;
    }
    throw failure("no secret key: " + display_name(key) + " is no file, and " + why_not +
                  " (set user.signingkey to a secret key file)");
}

int git_sign(const git_arguments &args) {
    if (!args.operands.empty()) {
        throw usage_error("signing reads standard input; unexpected argument '" +
                          escaped(args.operands.front()) + "'");
    }
    status_stream status(args.status_fd >= 0 ? args.status_fd : 2);
    const std::string key_path = signing_key_path(*args.sign_key);
    const key_file key(key_path, MAX_KEY_FILE, "secret key");
    const char *pass_file = std::getenv("KELVARIS_PASSPHRASE_FILE");
    const passphrase_input input(pass_file != nullptr && *pass_file != '\0'
                                     ? std::optional<std::string>(pass_file)
                                     : std::nullopt);
    const kelvaris::secret_key sk = decode_secret_key(key, input.source());
    const std::string fpr = fingerprint(sk.public_key());
    status.line("KEY_CONSIDERED " + fpr + " 0");
    status.line("BEGIN_SIGNING");
    files::file_signer signer(sk, GIT_NAMESPACE, "");
    input_stream content("-");
    std::vector<std::uint8_t> buffer(READ_CHUNK);
    stream_through(content, buffer, [&signer](std::span<const std::uint8_t> piece) {
        signer.update(piece);
    });
    const std::vector<std::uint8_t> armor = encode_git_signature(signer.finish());
    write_standard_output(armor);
    status.line("SIG_CREATED D 0 0 00 " + std::to_string(std::time(nullptr)) + " " + fpr);
    return EXIT_GOOD;
}

int git_verify(const git_arguments &args) {
    if (args.operands.size() != 1 || !is_standard_stream(args.operands.front())) {
        throw usage_error("--verify SIG reads the content from standard input (\"-\")");
    }
    status_stream status(args.status_fd >= 0 ? args.status_fd : 1);
    status.line("NEWSIG");
    const std::string &sig_path = *args.verify;
    const std::string shown_sig = display_name(sig_path);
    // Every verdict gets a trust level, as git (2.39) asks one of every
    // signature for %GT: a signature it cannot rely on is "undefined".
    const auto error_sig = [&](const std::string &key, const std::string &message,
                               bool no_key = false) {
        status.line("ERRSIG " + key + " 0 0 00 0 9");
        if (no_key) {
            status.line("NO_PUBKEY " + key);
        }
        status.line("TRUST_UNDEFINED 0 kelvaris");
        write_standard_error("kelvaris-git: " + message + "\n");
        return EXIT_ERROR;
    };
    std::optional<files::file_signature> read;
    try {
        const key_file file(sig_path, MAX_SIGNATURE_FILE, "signature");
        read = read_git_signature(file.bytes(), shown_sig);
    } catch (const failure &e) {
        return error_sig("-", e.what());
    }
    const files::file_signature &sig = *read;
    const std::string fpr = files::fingerprint(sig.key_id);
    std::string why_not;
    const std::optional<default_file> ring_file = default_keyring(why_not);
    files::keyring ring;
    std::string ring_name = "the keyring";
    if (ring_file) {
        try {
            ring = read_keyring_file(ring_file->path);
        } catch (const failure &e) {
            return error_sig(fpr, e.what());
        }
        ring_name = display_name(ring_file->path);
    }
    const files::keyring_entry *signer = ring.find(sig.key_id);
    if (signer == nullptr) {
        return error_sig(fpr,
                         "signature by " + fpr + ", a key that is not in " + ring_name +
                             (ring_file ? "" : " (" + why_not + ")"),
                         true);
    }
    const std::string principal = shown_text(signer->principal);
    try {
        files::file_verifier verifier(sig, signer->key, GIT_NAMESPACE);
        input_stream content("-");
        std::vector<std::uint8_t> buffer(READ_CHUNK);
        stream_through(content, buffer, [&verifier](std::span<const std::uint8_t> piece) {
            verifier.update(piece);
        });
        (void)verifier.finish();  // git signatures carry no trusted comment
    } catch (const files::error &e) {
        if (e.reason() != files::reason::bad_signature && e.reason() != files::reason::wrong_namespace) {
            return error_sig(fpr, shown_sig + ": " + shown_text(e.what()));
        }
        status.line("BADSIG " + fpr + " " + signer->principal);
        status.line("TRUST_UNDEFINED 0 kelvaris");
        write_standard_error("kelvaris-git: BAD signature by " + principal + " (" + fpr + ", " +
                             ring_name + ":" + std::to_string(signer->line) + "): " +
                             (e.reason() == files::reason::wrong_namespace
                                  ? "it was not made for git"
                                  : "the commit or tag was changed, or the signature") +
                             "\n");
        return EXIT_BAD_SIGNATURE;
    }
    const std::time_t now = std::time(nullptr);
    status.line("GOODSIG " + fpr + " " + signer->principal);
    status.line("VALIDSIG " + fpr + " " + utc_date(now) + " " + std::to_string(now) +
                " 0 4 0 0 0 00 " + fpr);
    const std::string where = ring_name + ":" + std::to_string(signer->line);
    if (!signer->allows(GIT_NAMESPACE)) {
        status.line("TRUST_UNDEFINED 0 kelvaris");
        write_standard_error("kelvaris-git: Good signature by " + principal + " (" + fpr +
                             "), but not trusted for git: " + where +
                             " allows the key only for other namespaces\n");
        return EXIT_BAD_SIGNATURE;
    }
    status.line("TRUST_FULLY 0 kelvaris");
    write_standard_error("kelvaris-git: Good signature by " + principal + " (" + fpr + ", " +
                         where + ")\n");
    return EXIT_GOOD;
}

}  // namespace

int git_program(std::span<char *const> args, std::string &) {
    const git_arguments parsed = parse_git(args);
    if (parsed.help) {
        write_standard_output(manual::git_help);
        return EXIT_GOOD;
    }
    if (parsed.sign_key.has_value() == parsed.verify.has_value()) {
        throw usage_error("give -bsau KEY to sign, or --verify SIG - to verify");
    }
    return parsed.sign_key ? git_sign(parsed) : git_verify(parsed);
}

}  // namespace kelvaris::cli
