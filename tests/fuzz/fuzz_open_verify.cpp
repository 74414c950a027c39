// Fuzz target: crypto_sign_open and crypto_sign_verify on hostile input.
//
// The input is decoded as described beside OV_OWN_KEY in fuzz_support.h: the
// genuine public key or one chosen by the fuzzer, and a signed message or a
// detached signature and message of any length. Every buffer handed to the
// library is an exact heap copy, so a read or write outside the given lengths
// is caught by AddressSanitizer.
//
// Properties checked on every input:
//  - the result is accepted exactly when the input is one of the genuine
//    signed messages made at start-up under the genuine key, byte for byte;
//  - crypto_sign_verify writes none of its arguments, crypto_sign_open
//    none of its inputs;
//  - crypto_sign_open either moves the message to the front of the output
//    and sets its length, or clears the first smlen output bytes and sets
//    the length to 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sign/api.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;

const genuine_material &genuine() {
    static const genuine_material g = [] {
        genuine_material made = make_genuine_material();
        // A library that rejects its own signatures would make every check
        // below hold trivially; refuse to fuzz it.
        for (std::size_t i = 0; i < made.messages.size(); ++i) {
            const bytes &sm = made.signed_messages[i];
            require(crypto_sign_verify(sm.data(), CRYPTO_BYTES, sm.data() + CRYPTO_BYTES,
                                       sm.size() - CRYPTO_BYTES, made.pk.data()) == 0,
                    "a genuine signature does not verify");
        }
        return made;
    }();
    return g;
}

bool is_genuine_key(std::span<const std::uint8_t> pk) {
    return equal(pk, genuine().pk);
}

bool is_genuine_signed_message(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> sm) {
    return is_genuine_key(pk) &&
           std::any_of(genuine().signed_messages.begin(), genuine().signed_messages.end(),
                       [&](const bytes &g) { return equal(sm, g); });
}

bool is_genuine_signature(std::span<const std::uint8_t> pk, std::span<const std::uint8_t> sig,
                          std::span<const std::uint8_t> m) {
    if (!is_genuine_key(pk) || sig.size() != CRYPTO_BYTES) {
        return false;
    }
    for (std::size_t i = 0; i < genuine().messages.size(); ++i) {
        const std::span<const std::uint8_t> g = genuine().signed_messages[i];
        if (equal(sig, g.first(CRYPTO_BYTES)) && equal(m, genuine().messages[i])) {
            return true;
        }
    }
    return false;
}

void check_verify(const exact_buffer &pk, input_reader &in) {
    const std::size_t siglen = in.little_endian(2);
    const exact_buffer sig(in.take(siglen));
    const exact_buffer m(in.rest());
    const bytes sig_before(sig.view().begin(), sig.view().end());
    const bytes m_before(m.view().begin(), m.view().end());
    const bytes pk_before(pk.view().begin(), pk.view().end());

    const int r = crypto_sign_verify(sig.data(), sig.size(), m.data(), m.size(), pk.data());

    require(r == 0 || r == -1, "crypto_sign_verify returned neither 0 nor -1");
    require(
        equal(sig.view(), sig_before) && equal(m.view(), m_before) && equal(pk.view(), pk_before),
        "crypto_sign_verify wrote one of its arguments");
    const bool expected = is_genuine_signature(pk.view(), sig.view(), m.view());
    require(r != 0 || expected, "crypto_sign_verify accepted a signature that was never made");
    require(r == 0 || !expected, "crypto_sign_verify rejected a genuine signature");
}

void check_open(const exact_buffer &pk, input_reader &in, bool in_place) {
    exact_buffer sm(in.rest());
    const bytes sm_before(sm.view().begin(), sm.view().end());
    const bytes pk_before(pk.view().begin(), pk.view().end());
    // The output holds exactly smlen bytes, as the interface requires; it is
    // filled so that clearing and moving can be told apart from leftovers.
    exact_buffer separate_out(bytes(sm.size(), 0x5A));
    std::uint8_t *out = in_place ? sm.data() : separate_out.data();
    unsigned long long mlen = 0xDEADBEEFULL;

    const int r = crypto_sign_open(out, &mlen, sm.data(), sm.size(), pk.data());

    require(r == 0 || r == -1, "crypto_sign_open returned neither 0 nor -1");
    require(equal(pk.view(), pk_before), "crypto_sign_open wrote the public key");
    if (!in_place) {
        require(equal(sm.view(), sm_before), "crypto_sign_open wrote the signed message");
    }
    const bool expected = is_genuine_signed_message(pk.view(), sm_before);
    require(r != 0 || expected, "crypto_sign_open accepted a signed message that was never made");
    require(r == 0 || !expected, "crypto_sign_open rejected a genuine signed message");

    const std::span<const std::uint8_t> result(out, sm_before.size());
    if (r == 0) {
        const auto message = std::span<const std::uint8_t>(sm_before).subspan(CRYPTO_BYTES);
        require(mlen == message.size(), "crypto_sign_open set a wrong message length");
        require(equal(result.first(message.size()), message),
                "crypto_sign_open did not hand back the message");
    } else {
        require(mlen == 0, "a failed crypto_sign_open left a nonzero message length");
        require(std::all_of(result.begin(), result.end(), [](std::uint8_t b) { return b == 0; }),
                "a failed crypto_sign_open did not clear the output");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    const std::uint8_t flags = in.byte();
    const exact_buffer pk((flags & OV_OWN_KEY) ? in.take(CRYPTO_PUBLICKEYBYTES)
                                               : std::span<const std::uint8_t>(genuine().pk));
    if (pk.size() != CRYPTO_PUBLICKEYBYTES) {
        return 0;  // input ended inside the key
    }
    if (flags & OV_VERIFY) {
        check_verify(pk, in);
    } else {
        check_open(pk, in, (flags & OV_IN_PLACE) != 0);
    }
    return 0;
}
