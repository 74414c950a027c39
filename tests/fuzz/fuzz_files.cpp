// Fuzz target: every parser of the key-file layer (files/files.hpp) over
// arbitrary bytes: raw keys and signatures, PEM text, SubjectPublicKeyInfo,
// PrivateKeyInfo and EncryptedPrivateKeyInfo through OpenSSL's decoders and
// the provider registered in-process, armored signatures, the readers
// that tell these forms apart, and file signatures: their two forms, and
// their verification.
//
// Input layout: one byte whose value picks the parser from PARSERS below
// (values past the end wrap around); the rest is the input. The checked-in
// corpus uses values below the table's size, so parsers added at its end
// leave the meaning of every corpus file as it was.
//
// Properties, besides running clean under the sanitizers: a parser either
// returns or throws kelvaris::files::error with a message, for a reason that
// is the input's (never reason::openssl), and nothing else escapes; a secret
// key that comes out is consistent (its last 32 bytes are the public key of
// its first 48); whatever comes out, written again in every form, reads back
// to the same bytes through every reader of that kind, and the readers of
// one kind agree with each other. Encrypted keys get a passphrase callback
// that refuses, so they are turned down before any key derivation, whose
// cost the input could set; the key inside an encrypted one is a
// PrivateKeyInfo, which the plain parsers cover.
//
// File signatures: what a reader returns is written again in both forms
// and read back the same (the binary form byte for byte as it came), so the
// readers accept nothing the writers refuse. Verification is checked
// against one genuine file signature (a fixed key, the empty content,
// namespace "file"): a verifier refuses with a file signature's reasons
// only, and whatever it accepts is that genuine file, byte for byte; any
// other accepted file would be a forgery. Two entries put the fuzzer's
// bytes in front of the genuine signature, so that short inputs reach the
// checks of whole files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;
namespace files = kelvaris::files;

// Thrown by the passphrase callback; it must come out of the parser as it is.
struct no_passphrase {};

files::secret_bytes refuse_passphrase() { throw no_passphrase{}; }

const files::passphrase REFUSE{refuse_passphrase};

// The parser's result, or nullopt when it refused the input the way it may.
template <typename F>
auto parse_or_refuse(F &&parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const files::error &e) {
        require(e.what()[0] != '\0', "a refusal without a message");
        if (e.reason() == files::reason::openssl) {
            std::fprintf(stderr, "message: %s\n", e.what());
            fail("an input made OpenSSL itself fail (reason::openssl)");
        }
        require((e.reason() == files::reason::wrong_kind) == e.found().has_value(),
                "found() is set exactly for reason::wrong_kind");
    } catch (const no_passphrase &) {
        // an encrypted key, asked for its passphrase
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        fail("a parser threw something other than files::error");
    }
    return std::nullopt;
}

// The checks below run outside parse_or_refuse: a failure there is a broken
// property, never a refused input.
void check_public(const kelvaris::public_key &pk) {
    const std::string pem = files::to_pem(pk);
    const std::vector<std::uint8_t> der = files::to_der(pk);
    require(files::public_key_from_pem(pem) == pk, "a public key does not survive PEM");
    require(files::public_key_from_der(der) == pk, "a public key does not survive DER");
    require(files::public_key_from_raw(pk.bytes()) == pk, "a public key does not survive raw");
    require(files::read_public_key(files::detail::text_bytes(pem)) == pk,
            "read_public_key differs from public_key_from_pem");
    require(files::read_key(files::detail::text_bytes(pem), REFUSE) == pk,
            "read_key differs from read_public_key");
    require(files::read_key(pk.bytes()) == pk, "read_key of the raw bytes differs");
    require(files::fingerprint(pk).rfind("SHA256:", 0) == 0, "a fingerprint without SHA256:");
}

void check_secret(const kelvaris::secret_key &sk) {
    const auto seed = sk.bytes().first<kelvaris::seed_size>();
    require(kelvaris::keypair_from_seed(seed).secret_key == sk,
            "an inconsistent secret key was accepted");
    const files::secret_bytes pem = files::to_pem(sk);
    const files::secret_bytes der = files::to_der(sk);
    require(files::secret_key_from_pem(pem.bytes(), REFUSE) == sk,
            "a secret key does not survive PEM");
    require(files::secret_key_from_der(der.bytes(), REFUSE) == sk,
            "a secret key does not survive DER");
    require(files::secret_key_from_raw(sk.bytes()) == sk, "a secret key does not survive raw");
    require(files::read_secret_key(pem.bytes(), REFUSE) == sk,
            "read_secret_key differs from secret_key_from_pem");
    require(files::read_key(pem.bytes(), REFUSE) == sk.public_key(),
            "read_key of a secret key file is not its public key");
    check_public(sk.public_key());
}

void check_signature(const kelvaris::signature &sig) {
    const std::string armor = files::to_armor(sig);
    require(files::signature_from_armor(armor) == sig, "a signature does not survive its armor");
    require(files::read_signature(files::detail::text_bytes(armor)) == sig,
            "read_signature differs from signature_from_armor");
    require(files::read_signature(sig.bytes()) == sig, "read_signature of raw bytes differs");
    require(files::signature_from_raw(sig.bytes()) == sig, "a signature does not survive raw");
}

void check_file_signature(const files::file_signature &sig) {
    try {
        const std::vector<std::uint8_t> binary = files::to_binary(sig);
        const std::string armor = files::to_armor(sig);
        files::file_signature plain = sig;
        plain.untrusted_comment.clear();
        require(files::file_signature_from_binary(binary) == plain,
                "a file signature does not survive its binary form");
        require(files::read_file_signature(binary) == plain,
                "read_file_signature differs from file_signature_from_binary");
        require(files::file_signature_from_armor(armor) == sig,
                "a file signature does not survive its armor");
        require(files::read_file_signature(files::detail::text_bytes(armor)) == sig,
                "read_file_signature differs from file_signature_from_armor");
        require(files::fingerprint(sig.key_id).rfind("SHA256:", 0) == 0,
                "a key id's fingerprint without SHA256:");
    } catch (const files::error &e) {
        std::fprintf(stderr, "message: %s\n", e.what());
        fail("a file signature that was read cannot be read again");
    } catch (const kelvaris::error &e) {
        std::fprintf(stderr, "message: %s\n", e.what());
        fail("a file signature that was read breaks the rules its writers keep");
    }
}

// The genuine file signature the verifying entries check against.
struct genuine_file {
    kelvaris::public_key pk;
    std::vector<std::uint8_t> binary;
    std::size_t header_size;
};

const genuine_file &genuine() {
    static const genuine_file g = [] {
        std::array<std::uint8_t, kelvaris::seed_size> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) {
            seed[i] = static_cast<std::uint8_t>(5 * i + 1);
        }
        const kelvaris::key_pair kp = kelvaris::keypair_from_seed(seed);
        files::file_signer signer(kp.secret_key, "file", "fuzz");
        const std::array<std::uint8_t, kelvaris::randomness_size> randomness{};
        const std::vector<std::uint8_t> binary = files::to_binary(signer.finish(randomness));
        return genuine_file{kp.public_key, binary, binary.size() - kelvaris::signature_size};
    }();
    return g;
}

// Verifies a file signature that was read against the genuine key and
// content: a refusal for a reason of file signatures, or the genuine file.
void check_verification(const files::file_signature &sig) {
    const genuine_file &g = genuine();
    try {
        files::file_verifier verifier(sig, g.pk, "file");
        verifier.update(std::span<const std::uint8_t>());
        const std::string comment = verifier.finish();
        require(files::to_binary(sig) == g.binary, "a file signature other than the genuine one "
                                                   "verified (a forgery)");
        require(comment == "fuzz", "verification returned another trusted comment");
    } catch (const files::error &e) {
        require(e.reason() == files::reason::wrong_key ||
                    e.reason() == files::reason::wrong_namespace ||
                    e.reason() == files::reason::bad_signature,
                "verification refused for a reason that is not one of verification");
    } catch (const kelvaris::error &e) {
        std::fprintf(stderr, "message: %s\n", e.what());
        fail("a file signature that was read cannot be verified");
    }
}

// The fuzzer's bytes as the header of a binary file, the genuine signature after them.
std::vector<std::uint8_t> with_genuine_signature(std::span<const std::uint8_t> header) {
    std::vector<std::uint8_t> file(header.begin(), header.end());
    const auto sig = std::span(genuine().binary).subspan(genuine().header_size);
    file.insert(file.end(), sig.begin(), sig.end());
    return file;
}

using bytes_in = std::span<const std::uint8_t>;

template <typename Parse, typename Check>
void run(bytes_in in, Parse &&parse, Check &&check) {
    if (const auto out = parse_or_refuse([&] { return parse(in); })) {
        check(*out);
    }
}

// The parsers, in a fixed order: new ones go at the end (see the layout).
void (*const PARSERS[])(bytes_in) = {
    // 0-3: the readers of files in any form.
    [](bytes_in in) { run(in, [](bytes_in b) { return files::read_public_key(b); }, check_public); },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::read_secret_key(b, REFUSE); }, check_secret);
    },
    [](bytes_in in) { run(in, [](bytes_in b) { return files::read_key(b, REFUSE); }, check_public); },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::read_signature(b); }, check_signature);
    },
    // 4-11: one form each.
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::public_key_from_pem(b); }, check_public);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::public_key_from_der(b); }, check_public);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::public_key_from_raw(b); }, check_public);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::secret_key_from_pem(b, REFUSE); }, check_secret);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::secret_key_from_der(b, REFUSE); }, check_secret);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::secret_key_from_raw(b); }, check_secret);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::signature_from_armor(b); }, check_signature);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::signature_from_raw(b); }, check_signature);
    },
    // 12: a secret key read with no passphrase at all: an encrypted one is
    // refused as needing one.
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::read_secret_key(b); }, check_secret);
    },
    // 13-15: file signatures, either form and one form each; the binary
    // form, once read, is written again byte for byte.
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::read_file_signature(b); }, check_file_signature);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::file_signature_from_armor(b); },
            check_file_signature);
    },
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::file_signature_from_binary(b); },
            [in](const files::file_signature &sig) {
                require(files::to_binary(sig) == std::vector<std::uint8_t>(in.begin(), in.end()),
                        "the binary form read is not written back as it was");
                check_file_signature(sig);
            });
    },
    // 16: the input as a header before the genuine signature, read and
    // verified.
    [](bytes_in in) {
        const std::vector<std::uint8_t> file = with_genuine_signature(in);
        run(file, [](bytes_in b) { return files::file_signature_from_binary(b); },
            [](const files::file_signature &sig) {
                check_file_signature(sig);
                check_verification(sig);
            });
    },
    // 17: a whole file signature in either form, read and verified.
    [](bytes_in in) {
        run(in, [](bytes_in b) { return files::read_file_signature(b); },
            [](const files::file_signature &sig) {
                check_file_signature(sig);
                check_verification(sig);
            });
    },
};

constexpr std::size_t PARSER_COUNT = sizeof PARSERS / sizeof PARSERS[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    const std::size_t which = in.byte() % PARSER_COUNT;
    PARSERS[which](in.rest());
    return 0;
}
