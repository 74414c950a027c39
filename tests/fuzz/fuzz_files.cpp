// Fuzz target: every parser of the key-file layer (files/files.hpp) over
// arbitrary bytes: raw keys and signatures, PEM text, SubjectPublicKeyInfo,
// PrivateKeyInfo and EncryptedPrivateKeyInfo through OpenSSL's decoders and
// the provider registered in-process, armored signatures, and the readers
// that tell these forms apart.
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string>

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
};

constexpr std::size_t PARSER_COUNT = sizeof PARSERS / sizeof PARSERS[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    const std::size_t which = in.byte() % PARSER_COUNT;
    PARSERS[which](in.rest());
    return 0;
}
