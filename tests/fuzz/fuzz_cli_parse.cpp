// Fuzz target: the command-line tool's parsers of key and signature files
// (cli/key_codec.cpp) over arbitrary file contents: raw bytes, PEM text,
// SubjectPublicKeyInfo, PrivateKeyInfo and EncryptedPrivateKeyInfo through
// OpenSSL's decoders and the provider registered in-process, and armored
// signatures.
//
// Input layout: one byte whose value modulo 4 picks the parser (0 public
// key, 1 secret key, 2 either key as for `fingerprint`, 3 signature); the
// rest is the file.
//
// Properties, besides running clean under the sanitizers: a parser either
// returns or throws the tool's failure with a message that names the file
// (nothing else escapes); a secret key that comes out is consistent (its
// last 32 bytes are the public key of its first 48); whatever comes out,
// encoded again as the tool writes it, parses to the same bytes. Encrypted
// keys are asked for a passphrase that is refused, so they are turned down
// before any key derivation, whose cost the input could set.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

#include "cli/file_io.h"
#include "cli/key_codec.h"
#include "sign/kelvaris.hpp"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;
namespace cli = kelvaris::cli;

const std::string SHOWN = "fuzz-input";

cli::secret_bytes refuse_passphrase(const std::string &shown) {
    throw cli::failure(shown + ": no passphrase in the fuzz target");
}

// The parser's result, or nullopt when it refused the file with the tool's
// failure (the only way it may refuse).
template <typename F>
auto parse_or_refuse(F &&parse) -> std::optional<decltype(parse())> {
    try {
        return parse();
    } catch (const cli::failure &e) {
        require(std::string(e.what()).rfind(SHOWN + ": ", 0) == 0,
                "a failure message does not begin with the file's name");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
        fail("a parser threw something other than the tool's failure");
    }
    return std::nullopt;
}

// The checks below run outside parse_or_refuse: a failure there is a broken
// property, never a refused input.
void check_public(const kelvaris::public_key &pk) {
    const auto pem = cli::public_key_pem(pk);
    require(cli::parse_public_key(pem, SHOWN) == pk, "a public key does not survive PEM");
    require(cli::parse_any_key(pem, SHOWN, refuse_passphrase) == pk,
            "a public key reads differently as any key");
    require(cli::fingerprint(pk).rfind("SHA256:", 0) == 0, "a fingerprint without SHA256:");
}

void check_secret(const kelvaris::secret_key &sk) {
    const auto seed = sk.bytes().first<kelvaris::seed_size>();
    require(kelvaris::keypair_from_seed(seed).secret_key == sk,
            "an inconsistent secret key was accepted");
    const cli::secret_bytes pem = cli::secret_key_pem(sk, nullptr);
    require(cli::parse_secret_key(pem.bytes(), SHOWN, refuse_passphrase) == sk,
            "a secret key does not survive PEM");
    check_public(sk.public_key());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    const int which = in.byte() % 4;
    const std::span<const std::uint8_t> file = in.rest();
    switch (which) {
    case 0:
        if (const auto pk = parse_or_refuse([&] { return cli::parse_public_key(file, SHOWN); })) {
            check_public(*pk);
        }
        break;
    case 1:
        if (const auto sk = parse_or_refuse(
                [&] { return cli::parse_secret_key(file, SHOWN, refuse_passphrase); })) {
            check_secret(*sk);
        }
        break;
    case 2:
        if (const auto pk = parse_or_refuse(
                [&] { return cli::parse_any_key(file, SHOWN, refuse_passphrase); })) {
            check_public(*pk);
        }
        break;
    default:
        if (const auto sig = parse_or_refuse([&] { return cli::parse_signature(file, SHOWN); })) {
            require(cli::parse_signature(cli::signature_armor(*sig), SHOWN) == *sig,
                    "a signature does not survive its armor");
        }
        break;
    }
    return 0;
}
