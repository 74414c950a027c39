// The table of verification cases and the library's verdicts on them (see
// cases.h).
#include "mcu/tests/cases.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <kelvaris/api.h>
#include <kelvaris/files.hpp>
#include <kelvaris/kelvaris.hpp>

#include "mcu/kelvaris_mcu.h"

namespace kelvaris::mcu_test {
namespace {

using bytes = std::vector<std::uint8_t>;
// The offsets below count from the start of the signature: 16 bytes of R, then the FORS part, then
// the hypertree layers. The cases in build_cases use them to aim a changed bit at a chosen part.
constexpr std::size_t SIG = KELVARIS_MCU_SIGNATURE_BYTES;
constexpr std::size_t FORS_AT = 16;
// The FORS part is 33 trees of one secret value and six path nodes, 16 bytes each: 33 * 7 * 16 =
// 3696. So byte LAYERS_AT - 1 is the last byte of the last tree's top path node.
constexpr std::size_t LAYERS_AT = 16 + 3696;
// One layer holds 35 WOTS+ chain values and three path nodes of 16 bytes: 35 * 16 + 3 * 16 = 608.
constexpr std::size_t LAYER_LEN = 608;

struct key_pair {
    bytes pk = bytes(32);
    bytes sk = bytes(64);
};

// The seed is the 48 consecutive byte values from `first` on, modulo 256, so the same `first`
// gives the same key pair on each run. 0 gives bytes 0 to 47, 0x40 gives 64 to 111.
key_pair key_from_seed(std::uint8_t first) {
    std::array<std::uint8_t, 48> seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
    key_pair k;
    crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
    return k;
}

// Signs with 16 equal bytes as the randomness in place of fresh random ones, so that the
// signature, and with it the table, comes out the same on each run.
bytes sign_raw(const bytes &m, const key_pair &k, std::uint8_t randomness) {
    std::array<std::uint8_t, 16> optrand;
    optrand.fill(randomness);
    bytes sig(SIG);
    unsigned long long len = 0;
    if (kelvaris_sign_signature_with_randomness(sig.data(), &len, m.data(), m.size(),
                                                k.sk.data(), optrand.data()) != 0) {
        throw std::runtime_error("signing failed");
    }
    return sig;
}

// Byte i is i * 31 + salt modulo 256: salt 1 gives 1, 32, 63 and so on. As 31 is odd, the values
// repeat only after 256 bytes; different salts give different contents of one length.
bytes pattern(std::size_t n, std::uint8_t salt) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + salt);
    return out;
}

// Works on its own copy, so the caller's good bytes stay usable for the next case. `bit` is a mask
// and not a bit number: 0x80 changes bit 7, 4 changes bit 2. An offset past the end throws through
// at().
bytes flipped(bytes b, std::size_t at, std::uint8_t bit = 1) {
    b.at(at) ^= bit;
    return b;
}

bytes read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return bytes(std::istreambuf_iterator<char>(in), {});
}

std::array<std::uint8_t, 64> sha512_of(const bytes &m) {
    std::array<std::uint8_t, 64> out;
    unsigned int len = 0;
    if (EVP_Digest(m.data(), m.size(), out.data(), &len, EVP_sha512(), nullptr) != 1) {
        throw std::runtime_error("SHA-512 failed");
    }
    return out;
}

// A file signature whose header is given byte for byte: `fields` is
// everything after the magic and the version (namespace length, namespace,
// key id, comment length, comment), signed as the format signs.
bytes crafted_file(const bytes &fields, const bytes &content, const key_pair &k,
                   std::uint8_t version = 1) {
    // These 14 bytes put the version at offset 14 and the namespace length at 15. With the
    // eight-letter namespace firmware, the key id starts at 24, the comment length at 56 and the
    // comment at 58; the offsets in build_cases rely on this.
    bytes header = {0x89, 0xff, 'K', 'E', 'L', 'V', 'A', 'R', 'I', 'S', '-', 'S', 'I', 'G'};
    header.push_back(version);
    header.insert(header.end(), fields.begin(), fields.end());
    // What gets signed is the header followed by the SHA-512 of the content, but the file holds
    // just the header and the signature. Since the signature covers whatever header was given, a
    // malformed header is refused for its form and not for a signature that fails.
    bytes message = header;
    const auto hash = sha512_of(content);
    message.insert(message.end(), hash.begin(), hash.end());
    const bytes sig = sign_raw(message, k, 0x77);
    header.insert(header.end(), sig.begin(), sig.end());
    return header;
}

// The fields of a header for namespace `ns` and comment `comment`, with the
// key id of `k`.
bytes fields_of(const std::string &ns, const bytes &comment, const key_pair &k) {
    bytes f;
    // Nothing here checks the namespace or the comment, so names and texts that the format forbids
    // are encoded as given. The length is one byte, so `ns` must stay under 256 bytes to be
    // described truly.
    f.push_back(static_cast<std::uint8_t>(ns.size()));
    for (const char ch : ns) f.push_back(static_cast<std::uint8_t>(ch));
    const auto id = files::key_id(public_key(k.pk));
    f.insert(f.end(), id.begin(), id.end());
    // The comment length is two bytes, high byte first: 4096 is written as 0x10, 0x00.
    f.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(comment.size()));
    f.insert(f.end(), comment.begin(), comment.end());
    return f;
}

bytes file_signed_by_library(const bytes &content, const key_pair &k, const std::string &ns,
                             const std::string &comment) {
    files::file_signer signer(secret_key(k.sk), ns, comment);
    signer.update(content);
    // Fixed randomness again, so that the library's files are also the same on each run.
    const std::array<std::uint8_t, 16> randomness{};
    return files::to_binary(signer.finish(randomness));
}

// The pieces of a streaming case: `chunk` bytes each (the whole when 0).
template <typename F>
void in_pieces(const bytes &m, std::size_t chunk, F &&take) {
    // A chunk of 0 becomes the whole length, and at least 1, so the step of the loop is never 0.
    // An empty message gives no call of `take` at all.
    if (chunk == 0) chunk = std::max<std::size_t>(m.size(), 1);
    for (std::size_t at = 0; at < m.size(); at += chunk) {
        // The last piece is whatever remains: 33 bytes in pieces of 5 make six pieces of 5 and one
        // of 3.
        take(m.data() + at, std::min(chunk, m.size() - at));
    }
}

// Translates the library's reasons into the verifier's codes, so that the two verdicts compare as
// plain integers. Two reasons share one code, because the verifier has a single answer for input
// that is not a signature file. An unexpected reason throws, which stops the building of the table
// instead of recording a wrong expectation.
int code_of(files::reason r) {
    switch (r) {
        case files::reason::not_this_form:
        case files::reason::wrong_kind:
            return KELVARIS_MCU_NOT_A_SIGNATURE_FILE;
        case files::reason::unknown_version:
            return KELVARIS_MCU_UNKNOWN_VERSION;
        case files::reason::damaged:
            return KELVARIS_MCU_DAMAGED;
        case files::reason::wrong_key:
            return KELVARIS_MCU_WRONG_KEY;
        case files::reason::wrong_namespace:
            return KELVARIS_MCU_WRONG_NAMESPACE;
        case files::reason::bad_signature:
            return KELVARIS_MCU_BAD_SIGNATURE;
        default:
            throw std::runtime_error("a reason no signature file is refused for");
    }
}

struct kat_case {
    unsigned count;
    // `sm` is the signed message of the response file: the signature with the message right behind
    // it. build_cases splits it at SIG.
    bytes pk, sm;
};

// Cases `wanted` of the known-answer response file.
std::vector<kat_case> read_kat(const std::filesystem::path &rsp, std::vector<unsigned> wanted) {
    std::ifstream in(rsp);
    if (!in) throw std::runtime_error("cannot read " + rsp.string());
    // Two digits make one byte, and a last odd digit is dropped. Text that does not start with a
    // hex digit makes stoul throw.
    const auto hex = [](const std::string &s) {
        bytes out(s.size() / 2);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
        }
        return out;
    };
    std::vector<kat_case> out;
    std::string line;
    kat_case current{};
    bool in_case = false;
    while (std::getline(in, line)) {
        const auto eq = line.find(" = ");
        // Blank lines and headings have no " = " and are passed over. Keys are compared whole, so
        // a line for "smlen" is not taken for "sm".
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "count") {
            current = kat_case{static_cast<unsigned>(std::stoul(value)), {}, {}};
            // A count opens a new case, and the lines after it are kept or ignored by this flag
            // until the next count.
            in_case = std::find(wanted.begin(), wanted.end(), current.count) != wanted.end();
        } else if (in_case && key == "pk") {
            current.pk = hex(value);
        } else if (in_case && key == "sm") {
            current.sm = hex(value);
            // The `sm` line completes a case, so `pk` must come before it in the file. Cases come
            // out in the order of the file, not in that of `wanted`.
            out.push_back(current);
        }
    }
    // Compares the numbers of cases, so a count missing from the file is an error and not a
    // silently smaller table. A count listed twice in `wanted` would fail here too.
    if (out.size() != wanted.size()) {
        throw std::runtime_error("the response file lacks some of the cases asked for");
    }
    return out;
}

}  // namespace

// The position of a case in the result is its number in the boards' table and in the expected
// file. Leaving out an optional input shifts the numbers of the cases after it, so the two files
// must come from the same run.
std::vector<verification_case> build_cases(const outside_inputs &in) {
    std::vector<verification_case> cases;
    // No expectation is written by hand: the case is completed with a placeholder 0, judged by the
    // library, and then stored. A case's name tells what was changed, not what the verdict must
    // be.
    const auto add = [&](std::string name, kind how, bytes sig, bytes msg, bytes pk,
                         std::string ns = {}, std::size_t chunk = 0) {
        verification_case c{std::move(name), how, chunk, std::move(sig), std::move(msg),
                            std::move(pk), std::move(ns), 0};
        c.expected = library_verdict(c);
        cases.push_back(std::move(c));
    };

    const key_pair a = key_from_seed(0);
    const key_pair b = key_from_seed(0x40);

    // ---- the scheme's signatures
    if (in.kat_response) {
        for (const kat_case &k : read_kat(*in.kat_response, {0, 37, 99})) {
            // Copies the first SIG bytes of `sm` as the signature; the rest is the message, as the
            // verifier takes the two apart.
            const bytes sig(k.sm.begin(), k.sm.begin() + SIG);
            const bytes msg(k.sm.begin() + SIG, k.sm.end());
            add("known answer " + std::to_string(k.count), kind::raw, sig, msg, k.pk);
        }
    }
    const bytes empty;
    const bytes m33 = pattern(33, 1);
    const bytes m4k = pattern(4096, 2);
    const bytes s_empty = sign_raw(empty, a, 1);
    const bytes s33 = sign_raw(m33, a, 2);
    const bytes s4k = sign_raw(m4k, a, 3);
    add("empty message", kind::raw, s_empty, empty, a.pk);
    add("33-byte message", kind::raw, s33, m33, a.pk);
    // The three piece sizes cut the same message differently: single bytes, 132 pieces of 31 with
    // 4 left over, and four of 1000 with 96 left over. The verdict must not depend on where the
    // cuts fall.
    add("4096-byte message, one-byte pieces", kind::raw_stream, s4k, m4k, a.pk, {}, 1);
    add("4096-byte message, 31-byte pieces", kind::raw_stream, s4k, m4k, a.pk, {}, 31);
    add("4096-byte message, 1000-byte pieces", kind::raw_stream, s4k, m4k, a.pk, {}, 1000);
    add("empty message, streamed", kind::raw_stream, s_empty, empty, a.pk, {}, 32);
    add("signature by another key", kind::raw, sign_raw(m33, b, 2), m33, a.pk);
    // From here on each case changes one thing in a good signature, message or key, so that a part
    // the verifier forgot to take into account would show up as a different verdict.
    add("bit 0 of R", kind::raw, flipped(s33, 0), m33, a.pk);
    add("bit 7 of R's last byte, streamed", kind::raw_stream, flipped(s33, 15, 0x80), m33, a.pk,
        {}, 5);
    add("FORS secret value of tree 0", kind::raw, flipped(s33, FORS_AT, 4), m33, a.pk);
    add("FORS path of tree 32, height 5", kind::raw, flipped(s33, LAYERS_AT - 1, 0x10), m33, a.pk);
    add("WOTS+ chain 0 of layer 0", kind::raw, flipped(s33, LAYERS_AT, 2), m33, a.pk);
    // Chain 34 is the last of the 35 and belongs to the checksum. The offset is 3712 + 11 * 608 +
    // 34 * 16 + 3 = 10947.
    add("WOTS+ checksum chain of layer 11", kind::raw,
        flipped(s33, LAYERS_AT + 11 * LAYER_LEN + 34 * 16 + 3, 8), m33, a.pk);
    // The last byte of the signature lies in the top path node of the last layer, so this also
    // shows that the signature is used to its end.
    add("path of layer 21, height 2", kind::raw, flipped(s33, SIG - 1, 0x40), m33, a.pk);
    add("one bit of the message", kind::raw, s33, flipped(m33, 32, 0x20), a.pk);
    // The public key is 16 bytes of seed followed by 16 bytes of root: offset 3 falls in the first
    // half, offset 31 is the last byte of the second.
    add("one bit of the key's seed", kind::raw, s33, m33, flipped(a.pk, 3));
    add("one bit of the key's root", kind::raw, s33, m33, flipped(a.pk, 31, 0x80));
    add("signature one byte short", kind::raw, bytes(s33.begin(), s33.end() - 1), m33, a.pk);
    // The first SIG bytes are still a good signature, so the length alone gives this case away.
    add("signature with a byte more", kind::raw_stream, [&] {
        bytes s = s33;
        s.push_back(0);
        return s;
    }(), m33, a.pk, {}, 8);
    add("empty signature", kind::raw, empty, m33, a.pk);

    // ---- signature files made by the library
    const bytes image = pattern(3000, 9);
    // The comment contains an en dash, three bytes in UTF-8, so a good file also takes the
    // verifier through a multi-byte character.
    const bytes fw = file_signed_by_library(image, a, "firmware", "image 1.0.0 \xe2\x80\x93 build 7");
    add("file: firmware", kind::file, fw, image, a.pk, "firmware");
    add("file: firmware, 512-byte pieces", kind::file_stream, fw, image, a.pk, "firmware", 512);
    add("file: firmware, empty content", kind::file,
        file_signed_by_library(empty, a, "firmware", ""), empty, a.pk, "firmware");
    add("file: one bit of the content", kind::file, fw, flipped(image, 1234, 0x04), a.pk,
        "firmware");
    // The signature is the last SIG bytes of the file, so counting back from the end lands inside
    // it whatever the length of the header.
    add("file: one bit of the signature", kind::file, flipped(fw, fw.size() - 5000), image, a.pk,
        "firmware");
    // Offset 61 is the fourth byte of the comment: 'g' (0x67) becomes 'f' (0x66). The text stays
    // well-formed, so the change has to be noticed by the signature.
    add("file: one bit of the comment", kind::file, flipped(fw, 16 + 8 + 32 + 2 + 3, 0x01), image,
        a.pk, "firmware");
    add("file: one bit of the key", kind::file, fw, image, flipped(a.pk, 20), "firmware");
    add("file: another key", kind::file_stream, fw, image, b.pk, "firmware", 700);
    // Offset 55 is the last byte of the 32-byte key id, which catches a comparison that stops
    // early.
    add("file: one bit of the key id", kind::file, flipped(fw, 16 + 8 + 31), image, a.pk,
        "firmware");
    add("file: asked for another namespace", kind::file, fw, image, a.pk, "file");
    add("file: made for namespace file", kind::file,
        file_signed_by_library(image, a, "file", ""), image, a.pk, "firmware");
    add("file: namespace firmwarf", kind::file, flipped(fw, 16 + 7, 0x01), image, a.pk,
        "firmware");
    add("file: asked for an invalid namespace", kind::file, fw, image, a.pk, "Firmware");
    add("file: asked for an empty namespace", kind::file, fw, image, a.pk, "");

    // ---- malformed signature files (each refused before its signature)
    const bytes fields = fields_of("firmware", {}, a);
    // The cut and changed files below start from this one, whose comment is empty. It is also a
    // case itself, which shows how the hand-built encoding fares when nothing is wrong with it.
    const bytes good = crafted_file(fields, image, a);
    add("file: crafted, well-formed", kind::file, good, image, a.pk, "firmware");
    add("file: the raw signature", kind::file, bytes(good.end() - SIG, good.end()), image, a.pk,
        "firmware");
    add("file: not magic", kind::file, flipped(good, 1), image, a.pk, "firmware");
    // The 14 bytes of magic with no version after them; the cases cut at 15 bytes end with the
    // version instead.
    add("file: magic only", kind::file, bytes(good.begin(), good.begin() + 14), image, a.pk,
        "firmware");
    add("file: empty", kind::file, empty, image, a.pk, "firmware");
    add("file: version 2", kind::file, crafted_file(fields, image, a, 2), image, a.pk,
        "firmware");
    // The file is both of another version and too short, so its verdict depends on which of the
    // two is looked at first. The verifier must follow the library's order.
    add("file: version 0, cut after it", kind::file, [&] {
        bytes f(good.begin(), good.begin() + 15);
        f[14] = 0;
        return f;
    }(), image, a.pk, "firmware");
    add("file: cut after the version", kind::file, bytes(good.begin(), good.begin() + 15), image,
        a.pk, "firmware");
    // The key id takes bytes 24 to 55, so 16 of its 32 bytes are there.
    add("file: cut inside the key id", kind::file, bytes(good.begin(), good.begin() + 40), image,
        a.pk, "firmware");
    add("file: one byte short", kind::file, bytes(good.begin(), good.end() - 1), image, a.pk,
        "firmware");
    add("file: a byte more", kind::file_stream, [&] {
        bytes f = good;
        f.push_back(0x00);
        return f;
    }(), image, a.pk, "firmware", 1024);
    add("file: namespace of length 0", kind::file, crafted_file(fields_of("", {}, a), image, a),
        image, a.pk, "firmware");
    // 65 and 64 bytes stand on the two sides of the length limit; a comparison that is off by one
    // would change one of the two verdicts.
    add("file: namespace of 65 bytes", kind::file,
        crafted_file(fields_of(std::string(65, 'a'), {}, a), image, a), image, a.pk,
        "firmware");
    add("file: namespace of 64 bytes", kind::file,
        crafted_file(fields_of(std::string(64, 'z'), {}, a), image, a), image, a.pk,
        std::string(64, 'z'));
    add("file: namespace with a capital", kind::file,
        crafted_file(fields_of("Firmware", {}, a), image, a), image, a.pk, "firmware");
    add("file: namespace starting with a dot", kind::file,
        crafted_file(fields_of(".firmware", {}, a), image, a), image, a.pk, "firmware");
    add("file: namespace with every sign", kind::file,
        crafted_file(fields_of("f-._@/+9", {}, a), image, a), image, a.pk, "f-._@/+9");
    // The comment is covered by a proper signature, so the verdict turns on whether its bytes are
    // acceptable text.
    const auto with_comment = [&](std::string name, bytes comment) {
        add("file: comment " + name, kind::file,
            crafted_file(fields_of("firmware", comment, a), image, a), image, a.pk, "firmware");
    };
    // The characters take one, two, three, three and four bytes; the last two are U+FFFF and
    // U+10FFFF, the highest values of the three-byte and four-byte forms.
    with_comment("of UTF-8 up to U+10FFFF",
                 {'v', 0xc3, 0xa9, 0xe2, 0x80, 0x93, 0xef, 0xbf, 0xbf, 0xf4, 0x8f, 0xbf, 0xbf});
    with_comment("with a tab", {'a', '\t', 'b'});
    with_comment("with DEL", {'a', 0x7f});
    // U+0085 is a control character in two bytes, and U+00A0 in the next case is the first value
    // past that range of controls.
    with_comment("with U+0085", {0xc2, 0x85});
    with_comment("with U+00A0", {0xc2, 0xa0});
    with_comment("with an overlong NUL", {0xc0, 0x80});
    // The payload bits of e0 80 af give 0x2f, a slash, which has a one-byte form; UTF-8 allows the
    // shortest form alone.
    with_comment("with an overlong slash in three bytes", {0xe0, 0x80, 0xaf});
    // These bytes would decode to U+D800, the first surrogate; the next case would decode to
    // U+110000, one past the last code point.
    with_comment("with a surrogate", {0xed, 0xa0, 0x80});
    with_comment("above U+10FFFF", {0xf4, 0x90, 0x80, 0x80});
    with_comment("with a five-byte form", {0xf8, 0x88, 0x80, 0x80, 0x80});
    with_comment("with a lone continuation byte", {'a', 0x80});
    with_comment("cut inside a character", {'a', 0xe2, 0x80});
    with_comment("of 4096 bytes", bytes(4096, 'c'));
    // The length claims one byte more than the 4096 written, so the comment would reach into the
    // signature and leave that one byte short.
    add("file: comment length 4097", kind::file, [&] {
        bytes f = crafted_file(fields_of("firmware", bytes(4096, 'c'), a), image, a);
        f[16 + 8 + 32 + 1] = 0x01;  // 0x1000 -> 0x1001
        return f;
    }(), image, a.pk, "firmware");
    add("file: comment length past the end", kind::file, [&] {
        bytes f = good;
        // Changes the high byte of the length from 0 to 0xff, which claims 0xff00 = 65280 bytes,
        // far more than the rest of the file.
        f[16 + 8 + 32] = 0xff;
        return f;
    }(), image, a.pk, "firmware");

    // ---- the command-line tool's signature of a firmware image
    if (in.image && in.image_sig && in.image_key) {
        const bytes img = read_file(*in.image);
        const bytes sig = read_file(*in.image_sig);
        const bytes key = read_file(*in.image_key);
        add("tool: firmware image", kind::file, sig, img, key, "firmware");
        add("tool: firmware image, 4096-byte pieces", kind::file_stream, sig, img, key, "firmware",
            4096);
        add("tool: one bit of the image", kind::file, sig, flipped(img, img.size() / 2, 0x08), key,
            "firmware");
        // Byte 100 of the signature, counted from the end of the file because the tool's header
        // may have another length.
        add("tool: one bit of the signature", kind::file, flipped(sig, sig.size() - SIG + 100), img,
            key, "firmware");
        add("tool: one bit of the key", kind::file, sig, img, flipped(key, 0), "firmware");
        add("tool: the image as namespace file", kind::file, sig, img, key, "file");
    }
    return cases;
}

std::vector<verification_case> build_bench_cases() {
    std::vector<verification_case> cases;
    const auto add = [&](std::string name, kind how, bytes sig, bytes msg, bytes pk,
                         std::string ns = {}, std::size_t chunk = 0) {
        verification_case c{std::move(name), how, chunk, std::move(sig), std::move(msg),
                            std::move(pk), std::move(ns), 0};
        c.expected = library_verdict(c);
        // The benchmark times complete verifications. A refused case could end early, as a failed
        // init does in verifier_verdict, and would make the figures look too good.
        if (c.expected != 0) throw std::runtime_error("a benchmark case does not verify");
        cases.push_back(std::move(c));
    };
    // The keys start from the seed bytes 0x01, 0x11 and so on up to 0x71, so that the time is
    // measured over different keys and signatures and not for one hash path alone.
    for (std::uint8_t i = 0; i < 8; ++i) {
        const key_pair k = key_from_seed(static_cast<std::uint8_t>(0x10 * i + 1));
        const bytes m = pattern(33, i);
        add("33-byte message, key " + std::to_string(i), kind::raw, sign_raw(m, k, i), m, k.pk);
    }
    constexpr std::size_t IMAGE = 64 * 1024, PIECE = 4096;
    for (std::uint8_t i = 0; i < 3; ++i) {
        const key_pair k = key_from_seed(static_cast<std::uint8_t>(0x90 + 0x10 * i));
        const bytes image = pattern(IMAGE, static_cast<std::uint8_t>(0x40 + i));
        add("64 KiB image, streamed, key " + std::to_string(i), kind::raw_stream,
            sign_raw(image, k, i), image, k.pk, {}, PIECE);
        add("64 KiB image file, streamed, key " + std::to_string(i), kind::file_stream,
            file_signed_by_library(image, k, "firmware", "image " + std::to_string(i)), image,
            k.pk, "firmware", PIECE);
        // The whole-image cases are made for the first key alone, which gives 8 + 3 * 2 + 2 = 16
        // cases in all.
        if (i == 0) {
            add("64 KiB image, whole", kind::raw, sign_raw(image, k, 9), image, k.pk);
            add("64 KiB image file, whole", kind::file,
                file_signed_by_library(image, k, "firmware", "image"), image, k.pk, "firmware");
        }
    }
    return cases;
}

int library_verdict(const verification_case &c) {
    switch (c.how) {
        // The library's nonzero results become -1, the one failure code for signatures of the
        // scheme.
        case kind::raw:
            return crypto_sign_verify(c.sig.data(), c.sig.size(), c.msg.data(), c.msg.size(),
                                      c.pk.data()) == 0
                       ? 0
                       : -1;
        case kind::raw_stream: {
            kelvaris_verify_ctx ctx;
            // A failed init does not end the case: the pieces and the final step still run, and
            // `status` keeps the failure, since later successes never set it back to 0.
            int status = kelvaris_verify_init(&ctx, c.sig.data(), c.sig.size(), c.pk.data());
            in_pieces(c.msg, c.chunk, [&](const std::uint8_t *p, std::size_t n) {
                if (kelvaris_verify_update(&ctx, p, n) != 0) status = -1;
            });
            if (kelvaris_verify_final(&ctx, c.sig.data(), c.sig.size()) != 0) status = -1;
            return status == 0 ? 0 : -1;
        }
        case kind::file:
        case kind::file_stream:
            try {
                // Both file kinds parse the file before the key or the namespace is looked at, so
                // for a malformed file the parser's reason is the verdict.
                const files::file_signature fs = files::read_file_signature(c.sig);
                const public_key pk(c.pk);
                if (c.how == kind::file) {
                    files::verify_file(fs, c.msg, pk, c.ns);
                } else {
                    files::file_verifier v(fs, pk, c.ns);
                    in_pieces(c.msg, c.chunk, [&](const std::uint8_t *p, std::size_t n) {
                        v.update(std::span(p, n));
                    });
                    v.finish();
                }
                return KELVARIS_MCU_OK;
            } catch (const files::error &e) {
                return code_of(e.reason());
            } catch (const kelvaris::error &) {
                return KELVARIS_MCU_BAD_ARGUMENT;
            }
    }
    throw std::runtime_error("unknown kind of case");
}

// Mirrors library_verdict step by step, with the same pieces from in_pieces, so that a difference
// between the two results comes from the verifier and not from how it was fed.
int verifier_verdict(const verification_case &c) {
    switch (c.how) {
        case kind::raw:
            return kelvaris_mcu_verify(c.sig.data(), c.sig.size(), c.msg.data(), c.msg.size(),
                                       c.pk.data());
        case kind::raw_stream: {
            kelvaris_mcu_ctx ctx;
            int status = kelvaris_mcu_verify_init(&ctx, c.sig.data(), c.sig.size(), c.pk.data());
            in_pieces(c.msg, c.chunk, [&](const std::uint8_t *p, std::size_t n) {
                if (kelvaris_mcu_verify_update(&ctx, p, n) != 0) status = -1;
            });
            // The final call stands on the left of && so that it is made even after an earlier
            // failure. Init, update and final must all have succeeded for a 0.
            return kelvaris_mcu_verify_final(&ctx) == 0 && status == 0 ? 0 : -1;
        }
        case kind::file:
            return kelvaris_mcu_verify_file(c.sig.data(), c.sig.size(), c.msg.data(), c.msg.size(),
                                            c.pk.data(), c.ns.c_str());
        case kind::file_stream: {
            kelvaris_mcu_file_ctx ctx;
            const int init = kelvaris_mcu_file_init(&ctx, c.sig.data(), c.sig.size(),
                                                    c.pk.data(), c.ns.c_str());
            // The refusal code of init is the verdict; no content is fed to a context that was not
            // set up.
            if (init != KELVARIS_MCU_OK) return init;
            in_pieces(c.msg, c.chunk, [&](const std::uint8_t *p, std::size_t n) {
                kelvaris_mcu_file_update(&ctx, p, n);
            });
            return kelvaris_mcu_file_final(&ctx, nullptr, nullptr);
        }
    }
    throw std::runtime_error("unknown kind of case");
}

std::vector<std::uint8_t> encode_table(const std::vector<verification_case> &cases) {
    constexpr std::size_t FIELDS = 10;
    bytes out = {'K', 'M', 'C', 'U', 'C', 'A', 'S', '1'};
    // Writes byte by byte, lowest first, so the table does not depend on the host's byte order:
    // 0x1234 becomes 34 12 00 00. A value that needs more than 32 bits throws instead of being
    // cut.
    const auto put32 = [](bytes &b, std::size_t at, std::size_t v) {
        if (v > 0xffffffffu) throw std::runtime_error("table too large");
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // Makes room for the header and all entries first, so that the bytes appended later land
    // behind them. With two cases the entries start at 16 and 56 and the data at 96.
    out.resize(16 + cases.size() * FIELDS * 4);
    put32(out, 8, cases.size());
    put32(out, 12, 0);
    const auto append = [&](const bytes &data) {
        // Every piece starts on a 4-byte boundary, as it would in flash.
        while (out.size() % 4 != 0) out.push_back(0);
        // Taken after the padding, so the offset is that of the data itself. An empty piece still
        // gets a valid offset, with length 0.
        const std::size_t at = out.size();
        out.insert(out.end(), data.begin(), data.end());
        return at;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const verification_case &c = cases[i];
        const std::size_t entry = 16 + i * FIELDS * 4;
        // The values in braces are evaluated from left to right, so the pieces land in the order
        // signature, message, key, namespace. The namespace must stay the last one appended,
        // because the NUL below is simply added at the end of the table.
        const std::size_t fields[FIELDS] = {
            static_cast<std::size_t>(c.how),
            c.chunk,
            append(c.sig),
            c.sig.size(),
            append(c.msg),
            c.msg.size(),
            append(c.pk),
            append(bytes(c.ns.begin(), c.ns.end())),
            c.ns.size(),
            0};
        // The entry is filled in after the appends and by offset, because a growing vector may
        // move its bytes and leave a pointer into the entry dangling.
        for (std::size_t f = 0; f < FIELDS; ++f) put32(out, entry + 4 * f, fields[f]);
        out.push_back(0);  // the namespace's NUL
    }
    return out;
}

}  // namespace kelvaris::mcu_test
