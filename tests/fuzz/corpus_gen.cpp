// Writes the seed inputs of the fuzz targets into <root>/<target>/, or with
// --check compares the files already there with what it would write (and
// fails on any difference), so the checked-in signed messages stay genuine
// for the library as it is. Files of other names in those folders, such as
// regression inputs, are left alone.
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sign/api.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvaris_fuzz;
using namespace std::string_literals;

// One file to write: main joins the parts as root/target/name. Each target and name pair must be
// unique, since a second entry with the same pair would overwrite the first, and --check would
// then report the first as differing.
struct seed_file {
    std::string target;
    std::string name;
    bytes content;
};

// Steps through the digit table by 7 modulo 16. As 7 and 16 share no factor, all sixteen digits
// appear before the pattern repeats: first = 3 gives 3A18F6 and so on. The text depends on the
// arguments alone, which --check needs to compare runs.
std::string hex_digits(std::size_t n, std::size_t first) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(DIGITS[(first + 7 * i) % 16]);
    }
    return s;
}

std::vector<seed_file> open_verify_seeds() {
    const genuine_material g = make_genuine_material();
    // The spans made here point into g, so g has to live until the encoders below have run.
    const auto sm = [&](std::size_t i) {
        return std::span<const std::uint8_t>(g.signed_messages[i]);
    };
    // A signed message starts with its signature, so its first CRYPTO_BYTES bytes serve as the
    // detached one. first(n) requires a span of at least n bytes, which also holds for the cuts to
    // 100 and 40 below.
    const auto sig = [&](std::size_t i) { return sm(i).first(CRYPTO_BYTES); };
    const auto msg = [&](std::size_t i) { return std::span<const std::uint8_t>(g.messages[i]); };
    const std::string t = "fuzz_open_verify";
    return {
        {t, "open-empty-message", encode_open(0, g.pk, sm(0))},
        {t, "open-text-message", encode_open(0, g.pk, sm(1))},
        {t, "open-200-byte-message", encode_open(0, g.pk, sm(2))},
        {t, "open-in-place", encode_open(OV_IN_PLACE, g.pk, sm(1))},
        {t, "open-own-key", encode_open(OV_OWN_KEY, g.pk, sm(2))},
        {t, "open-too-short", encode_open(0, g.pk, sm(1).first(100))},
        {t, "verify-detached", encode_verify(0, g.pk, sig(2), msg(2))},
        {t, "verify-own-key-empty-message", encode_verify(OV_OWN_KEY, g.pk, sig(0), msg(0))},
        {t, "verify-short-signature", encode_verify(0, g.pk, sig(1).first(40), msg(1))},
    };
}

std::vector<seed_file> kat_parse_seeds() {
    const std::string t = "fuzz_kat_parse";
    // Two digits make a byte: 96 digits are the 48 bytes asked for after "seed = ", and 66 digits
    // are the 33 bytes that the mlen line announces.
    const std::string seed_hex = hex_digits(96, 3);
    const std::string msg_hex = hex_digits(66, 9);
    const std::string record =
        "# KELVARIS\n\ncount = 0\nseed = " + seed_hex + "\nmlen = 33\nmsg = " + msg_hex + "\n\n";
    // The steps follow the order of the lines in the record. Those marked true carry a length in
    // bytes, not in digits.
    const std::array<parse_step, 4> driver_steps{{{false, "count = ", 0},
                                                  {true, "seed = ", 48},
                                                  {false, "mlen = ", 0},
                                                  {true, "msg = ", 33}}};
    // Lowers A to F wherever they stand, so the heading changes too, to "KeLVaRIS"; the markers
    // have no capitals and still match the steps.
    std::string lower = record;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // Both steps ask for 48 bytes, while the text below offers 94 digits (47 bytes, one short) and
    // then 98 digits (49 bytes, one over).
    const std::array<parse_step, 2> two_seeds{{{true, "seed = ", 48}, {true, "seed = ", 48}}};
    // Both steps name the same marker, but the text holds it only once.
    const std::array<parse_step, 2> zero_then_find{{{true, "msg = ", 0}, {false, "msg = ", 0}}};
    // "len = " occurs in the text only inside "mlen = ", away from the start of a line.
    const std::array<parse_step, 2> mid_line{{{false, "len = ", 0}, {true, "len = ", 2}}};
    // The marker has 60 characters and the text a run of just 49, so the whole marker is never
    // there; only its first 49 characters could match.
    const std::string long_marker(60, 'q');
    const std::array<parse_step, 1> long_find{{{false, long_marker, 0}}};
    // The text for these steps is split into several literals because a \x escape takes in every
    // hex digit after it: "\x01AB12" would be a single escape. The s suffix keeps the bytes after
    // the embedded NUL, where a plain C string would end.
    const std::array<parse_step, 2> odd_bytes{{{true, "seed = ", 4}, {true, "\xff", 2}}};
    // The first marker is followed by a newline before its digits, and the second marker is not in
    // the text at all.
    const std::array<parse_step, 2> no_digits{{{true, "msg = ", 3}, {true, "absent = ", 3}}};
    return {
        {t, "driver-record", encode_parse(driver_steps, record)},
        {t, "lower-case-digits", encode_parse(driver_steps, lower)},
        {t, "short-and-long-seed",
         encode_parse(two_seeds,
                      "seed = " + hex_digits(94, 1) + "\nseed = " + hex_digits(98, 2) + "\n")},
        {t, "length-zero-reads-nothing", encode_parse(zero_then_find, "msg = 0102\n")},
        {t, "marker-mid-line", encode_parse(mid_line, "count = 1 mlen = 12 rest\n")},
        {t, "marker-over-49-characters",
         encode_parse(long_find, "xx" + std::string(49, 'q') + "yy")},
        {t, "bytes-ff-and-nul",
         encode_parse(odd_bytes,
                      "a\xff\0b seed = \xff\x01"
                      "AB12\xff"
                      "9z\n"s)},
        {t, "newline-before-digits", encode_parse(no_digits, "msg = \n00FF\n")},
    };
}

std::vector<seed_file> seedexpander_seeds() {
    const std::string t = "fuzz_seedexpander";
    using r = sx_request;
    // The parameter types are spelled out so that the braced request lists below convert to a
    // vector; requests keep the order in which they are listed.
    const auto seeds = [&](std::string name, sx_maxlen mode, std::uint64_t bits,
                           std::vector<sx_request> reqs) {
        return seed_file{t, std::move(name), encode_seedexpander(mode, bits, reqs)};
    };
    // The pieces 5, 20 and 7 add up to 32, the same total as 16 and 16, but their cuts at 5 and 25
    // fall off the multiples of 16.
    return {
        seeds("maxlen-0-refuses-all", SX_MAX8, 0, {r{SX_PLAIN, 0}, r{SX_PLAIN, 1}}),
        seeds("maxlen-32-allowance-1", SX_MAX8, 32,
              {r{SX_PLAIN, 31}, r{SX_PLAIN, 1}, r{SX_PLAIN, 0}}),
        seeds("pieces-5-20-7", SX_MAX8, 64, {r{SX_PLAIN, 5}, r{SX_PLAIN, 20}, r{SX_PLAIN, 7}}),
        seeds("two-whole-blocks", SX_MAX16, 1000, {r{SX_PLAIN, 16}, r{SX_PLAIN, 16}}),
        seeds("maxlen-at-limit", SX_MAX_EDGE, 0,
              {r{SX_PLAIN, 4095}, r{SX_HUGE, 0}, r{SX_AT_LIMIT, 0}, r{SX_PLAIN, 17}}),
        seeds("maxlen-over-limit", SX_MAX_EDGE, 1, {r{SX_PLAIN, 1}}),
        seeds("maxlen-64-bit", SX_MAX64, ~std::uint64_t{0}, {r{SX_PLAIN, 1}}),
        seeds("null-output", SX_MAX8, 10,
              {r{SX_NULL_OUTPUT | SX_PLAIN, 100}, r{SX_NULL_OUTPUT | SX_PLAIN, 0}, r{SX_PLAIN, 3}}),
        seeds("drain-to-allowance", SX_MAX16, 5000,
              {r{SX_PLAIN, 7}, r{SX_NEAR_LIMIT, 0}, r{SX_PLAIN, 0}, r{SX_PLAIN, 1},
               r{SX_AT_LIMIT, 0}}),
    };
}

// Binary mode and stream buffer iterators deliver every byte as stored, with no newline
// translation or skipped white space. A file that cannot be opened reads as empty.
bytes read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

// Returns 0 on success, 1 when a file is stale or cannot be written, and 2 for wrong arguments.
// The option counts only as the second argument, after the root.
int main(int argc, char **argv) {
    const bool check = argc == 3 && std::strcmp(argv[2], "--check") == 0;
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: %s <corpus root> [--check]\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    std::vector<seed_file> all = open_verify_seeds();
    // The generators share one signature, so their addresses fit one list. Each returned vector is
    // a temporary that lives through the inner loop, so its entries can be moved out.
    for (auto *more : {&kat_parse_seeds, &seedexpander_seeds}) {
        for (seed_file &s : more()) {
            all.push_back(std::move(s));
        }
    }

    int stale = 0;
    for (const seed_file &s : all) {
        const fs::path p = root / s.target / s.name;
        if (check) {
            // The file test comes first because read_file alone could not tell a missing file from
            // an empty one.
            if (!fs::is_regular_file(p) || read_file(p) != s.content) {
                std::fprintf(stderr, "%s is missing or differs from the generated seed\n",
                             p.c_str());
                // Checking goes on after a mismatch, so one run names every stale file; writing
                // stops at the first failure instead.
                ++stale;
            }
            continue;
        }
        fs::create_directories(p.parent_path());
        // Truncation drops the old content, so a shorter seed leaves no tail of a longer earlier
        // file.
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(s.content.data()),
                static_cast<std::streamsize>(s.content.size()));
        if (!f) {
            std::fprintf(stderr, "cannot write %s\n", p.c_str());
            return 1;
        }
    }
    // Only the checking branch raises the count, so a writing run always passes here. The command
    // printed leaves out --check and therefore rewrites the files.
    if (stale != 0) {
        std::fprintf(stderr, "%d seed files are stale: regenerate them with %s %s\n", stale,
                     argv[0], argv[1]);
        return 1;
    }
    std::printf("%zu seed files %s\n", all.size(), check ? "are current" : "written");
    return 0;
}
