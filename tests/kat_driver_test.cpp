// The known-answer-test driver: its stream helpers, the request file, and the
// response pass on small hand-made request files in a temporary directory.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kat/driver.h"
#include "kat/kat.h"
#include "common/rng.h"
#include "sign/api.h"

namespace {

namespace fs = std::filesystem;
using kelvaris::kat::sign_backend;
using bytes = std::vector<unsigned char>;

// Lets unique_ptr own a C stream. unique_ptr does not call its deleter on a null pointer, so a
// stream that failed to open never reaches fclose.
struct file_close {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

// A readable stream holding `text`.
file_ptr stream_of(std::string_view text) {
    // tmpfile opens in binary update mode, so NUL bytes and line feeds come back exactly as
    // written, and the file vanishes when the stream is closed.
    file_ptr f(std::tmpfile());
    EXPECT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f.get());
    // C requires a reposition between writing and reading on one stream; this one also puts the
    // next read at the first byte.
    std::rewind(f.get());
    return f;
}

// What the stream still holds.
std::string rest_of(std::FILE* f) {
    std::string out;
    // `c` is an int so that a 0xFF byte stays distinct from EOF. The loop drains the stream, so a
    // second call on it would give an empty string.
    for (int c; (c = std::fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
    return out;
}

// Runs `write(FILE*)` on a memory stream and returns what it wrote.
template <class F>
std::string written_by(F&& write) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* f = open_memstream(&buf, &len);
    EXPECT_NE(f, nullptr);
    write(f);
    // open_memstream settles `buf` and `len` when the stream is flushed or closed, so the close
    // has to come before the copy. The buffer is then the caller's to free, and copying by length
    // keeps any NUL bytes.
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// The reference formatting that the driver's output is compared with. An empty input gives "00",
// the same text the tests expect of fprintBstr, and `p` is not read in that case, so the data() of
// an empty vector will do.
std::string hex(const unsigned char* p, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", p[i]);
        out += two;
    }
    return n == 0 ? "00" : out;
}
std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

// Lower-case digits, unlike hex() above, because the expected digest in
// MatchesTheKnownAnswerDigest is spelled that way.
std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        out += two;
    }
    return out;
}

// A final line feed does not start another line, but an empty line counts: "a\n\n" gives {"a",
// ""}. A record closed by an empty line therefore counts as nine lines, which the size checks
// below rely on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison and not as an error here.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the driver opens it by name.
    std::ofstream(p, std::ios::binary) << text;
}

// Runs the request pass into memory, with its error messages going to the test's stderr. It uses
// the same global generator as the tests, so a test that makes its own draws has to seed the
// generator after this call.
std::string request_file() {
    return written_by([](std::FILE* f) {
        EXPECT_EQ(kelvaris::kat::write_requests(f, "request", stderr), 0);
    });
}

// The first k records of the request file.
std::string first_records(const std::string& req, int k) {
    // `end` moves behind the empty line that closes each record. k = 0 leaves it at 0 and gives an
    // empty string. The text must hold at least k records, since a failed find is not checked.
    std::size_t end = 0;
    for (int i = 0; i < k; ++i) end = req.find("\n\n", end) + 2;
    return req.substr(0, end);
}

// A seed line of 48 consecutive byte values: 0x20 gives 20, 21, up to 4F. The label takes 7
// characters and the digits 96, offsets that the odd-digit test below cuts at.
std::string seed_line(unsigned char first) {
    std::array<unsigned char, 48> s;
    std::iota(s.begin(), s.end(), first);
    return "seed = " + hex(s.data(), s.size()) + "\n";
}

// ---------------------------------------------------------------- a cheap
// signature stand-in for the driver's backend seam: it draws from the
// generator as the real functions do (48 bytes, then 16), so records still
// depend on their seeds, but it costs nothing.

int cheap_keypair(unsigned char* pk, unsigned char* sk) {
    // The secret key is the 48 drawn bytes and 16 filler bytes, 64 in all; the public key is the
    // last 16 drawn bytes and 16 filler bytes, 32 in all. Both therefore change with the seed.
    unsigned char s[48];
    randombytes(s, sizeof s);
    std::memcpy(sk, s, 48);
    std::memset(sk + 48, 0x77, 16);
    std::memcpy(pk, s + 32, 16);
    std::memset(pk + 16, 0x77, 16);
    return 0;
}
int cheap_sign(unsigned char* sm, unsigned long long* smlen, const unsigned char* m,
               unsigned long long mlen, const unsigned char*) {
    // The message moves behind the signature area first. If the caller's `m` overlaps `sm`,
    // writing the signature bytes before this would destroy it; memmove allows for the overlap.
    std::memmove(sm + CRYPTO_BYTES, m, mlen);
    randombytes(sm, 16);
    std::memset(sm + 16, 0x33, CRYPTO_BYTES - 16);
    *smlen = mlen + CRYPTO_BYTES;
    return 0;
}
// Checks nothing and reports success for whatever it is given. It needs smlen >= CRYPTO_BYTES, as
// the subtraction is unsigned and would wrap.
int cheap_open(unsigned char* m, unsigned long long* mlen, const unsigned char* sm,
               unsigned long long smlen, const unsigned char*) {
    *mlen = smlen - CRYPTO_BYTES;
    std::memmove(m, sm + CRYPTO_BYTES, *mlen);
    return 0;
}
// Gives the allocator slot of sign_backend an ordinary function, which calloc_fails can replace in
// the failure cases.
void* plain_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }
const sign_backend kCheap = {cheap_keypair, cheap_sign, cheap_open, plain_calloc};

// Failure injection: the g_fail_at-th call of the injected function fails
// (counted from 1; g_calls is reset before each case).
int g_calls = 0;
// With 0 no call fails, because the counter is incremented before the comparison and so starts at
// 1.
int g_fail_at = 0;
// Each call counts, and the test is for equality, so exactly one call fails and later ones succeed
// again. An injected function must ask once per call or the numbering shifts.
bool fails_now() { return ++g_calls == g_fail_at; }

// The injected keypair, sign and open results are 7, -9 and -1. Being distinct, they show that the
// driver reports the value it received and not a fixed one.
int keypair_fails(unsigned char* pk, unsigned char* sk) {
    return fails_now() ? 7 : cheap_keypair(pk, sk);
}
int sign_fails(unsigned char* sm, unsigned long long* smlen, const unsigned char* m,
               unsigned long long mlen, const unsigned char* sk) {
    return fails_now() ? -9 : cheap_sign(sm, smlen, m, mlen, sk);
}
int open_fails(unsigned char* m, unsigned long long* mlen, const unsigned char* sm,
               unsigned long long smlen, const unsigned char* pk) {
    return fails_now() ? -1 : cheap_open(m, mlen, sm, smlen, pk);
}
// Reports success with a length one too large, so the driver's own length comparison has to catch
// it: a 3-byte message comes back as 4.
int open_gives_longer(unsigned char* m, unsigned long long* mlen, const unsigned char* sm,
                      unsigned long long smlen, const unsigned char* pk) {
    const int r = cheap_open(m, mlen, sm, smlen, pk);
    if (fails_now()) *mlen += 1;
    return r;
}
// Keeps the length right and flips one bit of the last byte, so a comparison that stopped short of
// the end would miss it. The message must not be empty, or the index would fall before the buffer.
int open_alters_message(unsigned char* m, unsigned long long* mlen, const unsigned char* sm,
                        unsigned long long smlen, const unsigned char* pk) {
    const int r = cheap_open(m, mlen, sm, smlen, pk);
    if (fails_now()) m[*mlen - 1] ^= 0x01;
    return r;
}
void* calloc_fails(std::size_t n, std::size_t size) {
    return fails_now() ? nullptr : std::calloc(n, size);
}

// ---------------------------------------------------------------- fprintBstr

TEST(FprintBstr, WritesLabelUppercaseHexAndLineFeed) {
    bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    bytes longer(1500);  // more than one internal chunk
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats; a chunk
    // written twice, dropped or out of place changes the text.
    for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<unsigned char>(i * 37 + 11);
    struct Case {
        const char* label;
        bytes data;
        std::string want;
    };
    // No data is written as "00", the same digits as a single zero byte, so the text alone does
    // not tell an empty value from one zero byte.
    const Case cases[] = {
        {"msg = ", {}, "msg = 00\n"},
        {"msg = ", {0x0A, 0xFF}, "msg = 0AFF\n"},
        {"", {0x00}, "00\n"},
        {"seed = ", all, "seed = " + hex(all) + "\n"},
        {"sm = ", longer, "sm = " + hex(longer) + "\n"},
    };
    for (const Case& c : cases) {
        const std::string got = written_by([&](std::FILE* f) { fprintBstr(f, c.label, c.data.data(), c.data.size()); });
        EXPECT_EQ(got, c.want) << "label '" << c.label << "', " << c.data.size() << " bytes";
    }
    // Spelled out, so the reference formatting above is checked too.
    EXPECT_EQ(hex(all).substr(0, 8), "00010203");
    // 256 bytes make 512 digits, so the last four bytes start at digit 504.
    EXPECT_EQ(hex(all).substr(504), "FCFDFEFF");
}

// ---------------------------------------------------------------- FindMarker

TEST(FindMarker, FindsTheMarkerAnywhereAndStopsBehindIt) {
    const std::string long_marker(60, 'm');  // only its first 49 characters count
    struct Case {
        std::string stream, marker;
        int found;
        std::string rest;  // what the stream holds afterwards
    };
    // In "aaab" the third 'a' breaks the match for "aab", yet the two latest characters are still
    // a valid start, so the search must slide by one and not begin afresh. A marker that is absent
    // costs the whole stream: nothing is left to read afterwards.
    const Case cases[] = {
        {"count = 5\nseed = AB\n", "count = ", 1, "5\nseed = AB\n"},
        {"xx yy seed = AB\n", "seed = ", 1, "AB\n"},           // in the middle of a line
        {"aaab", "aab", 1, ""},                                // overlaps a false start
        {"count =5", "count = ", 0, ""},                       // missing
        {"cou", "count = ", 0, ""},                            // stream shorter than the marker
        {"", "x", 0, ""},
        {"abc", "", 1, "abc"},                                 // empty marker: found without reading
        {std::string(49, 'm') + "X", long_marker, 1, "X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker);
        const file_ptr f = stream_of(c.stream);
        EXPECT_EQ(FindMarker(f.get(), c.marker.c_str()), c.found) << "stream '" << c.stream << "'";
        EXPECT_EQ(rest_of(f.get()), c.rest);
    }
}

// The length 17 is given explicitly because a plain C string would end at the NUL. The first
// candidate has a NUL where the marker has its second 'e', so the search must pass over it and
// stop behind the later marker.
TEST(FindMarker, NulByteInTheStreamDoesNotMatch) {
    const std::string text("se\0d = 1 seed = 2", 17);
    const file_ptr f = stream_of(text);
    EXPECT_EQ(FindMarker(f.get(), "seed = "), 1);
    EXPECT_EQ(rest_of(f.get()), "2");
}

// ---------------------------------------------------------------- ReadHex

TEST(ReadHex, ReadsDigitsRightAligned) {
    // The 48 bytes 0x10 to 0x3F as digits. d94 lacks the first byte's two digits, so that byte
    // must read as 0x00; d98 has "AB" in front, which must be pushed out and leave the same 48
    // bytes.
    std::string d96, d94, d98;
    for (int i = 0; i < 48; ++i) d96 += hex(std::vector<unsigned char>{static_cast<unsigned char>(0x10 + i)});
    d94 = d96.substr(2);
    d98 = "AB" + d96;
    bytes s96(48);
    std::iota(s96.begin(), s96.end(), 0x10);
    bytes s94 = s96;
    s94[0] = 0x00;

    struct Case {
        const char* name;
        std::string stream;
        int length;
        bytes want;
        std::string rest;
    };
    // Digits shift in from the right: "ABC" into two bytes gives 0A BC, and "123456" keeps the
    // last four digits, 34 56. Blanks and tabs before the first digit are skipped, but a line feed
    // there ends the value at zero. The character that ends a value is consumed, so "AB CD" leaves
    // "CD".
    const Case cases[] = {
        {"upper case", "seed = 0AFF\nnext", 2, {0x0A, 0xFF}, "next"},
        {"lower case", "seed = 0aff\n", 2, {0x0A, 0xFF}, ""},
        {"too few digits", "seed = ABC\n", 2, {0x0A, 0xBC}, ""},
        {"too many digits", "seed = 123456\n", 2, {0x34, 0x56}, ""},
        {"blanks skipped first", "seed = \t  AB\n", 1, {0xAB}, ""},
        {"ends at a non-digit", "seed = AB CD\n", 2, {0x00, 0xAB}, "CD\n"},
        {"line feed before digits", "seed = \nAB\n", 1, {0x00}, "AB\n"},
        {"stream ends after digits", "seed = 01020", 3, {0x00, 0x10, 0x20}, ""},
        {"94 digits", "seed = " + d94 + "\n", 48, s94, ""},
        {"98 digits", "seed = " + d98 + "\n", 48, s96, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const file_ptr f = stream_of(c.stream);
        // The extra byte is a guard: it must still be 0x55 afterwards. Filling the rest with 0x55
        // also shows that short values get real leading zeros.
        bytes buf(c.length + 1, 0x55);
        EXPECT_EQ(ReadHex(f.get(), buf.data(), c.length, "seed = "), 1);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + c.length), c.want);
        EXPECT_EQ(buf[c.length], 0x55) << "written past the length";
        EXPECT_EQ(rest_of(f.get()), c.rest);
    }
}

// The requested three bytes are zeroed although the call fails, so a caller sees no stale data;
// the fourth byte lies past the length and stays as it was.
TEST(ReadHex, MissingMarkerFailsWithTheBufferCleared) {
    const file_ptr f = stream_of("sed = 0102\n");
    bytes buf(4, 0x55);
    EXPECT_EQ(ReadHex(f.get(), buf.data(), 3, "seed = "), 0);
    EXPECT_EQ(buf, (bytes{0, 0, 0, 0x55}));
}

// The buffer needs room for one byte even when the length is zero. The marker is not searched for
// either, so the stream stays in front of "msg = ".
TEST(ReadHex, LengthZeroStoresOneZeroByteAndReadsNothing) {
    const file_ptr f = stream_of("msg = 0102\n");
    bytes buf(2, 0x55);
    EXPECT_EQ(ReadHex(f.get(), buf.data(), 0, "msg = "), 1);
    EXPECT_EQ(buf, (bytes{0x00, 0x55}));
    EXPECT_EQ(rest_of(f.get()), "msg = 0102\n");
}

// Unlike a missing marker, a negative length fails before the buffer or the stream is used.
TEST(ReadHex, NegativeLengthFailsWithoutTouchingAnything) {
    const file_ptr f = stream_of("msg = 0102\n");
    bytes buf(2, 0x55);
    EXPECT_EQ(ReadHex(f.get(), buf.data(), -5, "msg = "), 0);
    EXPECT_EQ(buf, (bytes{0x55, 0x55}));
    EXPECT_EQ(rest_of(f.get()), "msg = 0102\n");
}

// ---------------------------------------------------------------- request pass

TEST(RequestPass, MatchesTheKnownAnswerDigest) {
    // SHA-256 of the request file, from the project's known-answer tooling.
    EXPECT_EQ(sha256_hex(request_file()),
              "81ff60e3ef698751e5572f0bb7f831f069605229c220ee1cf27a92572d6ebc7e");
}

TEST(RequestPass, WritesOneHundredRecordsOfNineLines) {
    const std::string req = request_file();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.back(), '\n');
    EXPECT_EQ(req.find('\r'), std::string::npos);
    const std::vector<std::string> lines = lines_of(req);
    ASSERT_EQ(lines.size(), 900u);

    // The same draws, made here in the order the pass makes them.
    const std::array<unsigned char, 48> entropy = [] {
        std::array<unsigned char, 48> e;
        std::iota(e.begin(), e.end(), 0);
        return e;
    }();
    // Seeding comes after request_file(), which moves the same generator. The bytes 0 to 47 are
    // the seed under which these draws must equal the pass's own.
    randombytes_init(entropy.data(), nullptr, 256);
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        // Message lengths grow by 33 per record, from 33 at k = 0 to 3300 at k = 99. The seed is
        // drawn before the message; swapping the two draws would change both values and the
        // records after them.
        bytes seed(48), msg(33 * (k + 1));
        randombytes(seed.data(), seed.size());
        randombytes(msg.data(), msg.size());
        const std::vector<std::string> want = {
            "count = " + std::to_string(k),
            "seed = " + hex(seed),
            "mlen = " + std::to_string(msg.size()),
            "msg = " + hex(msg),
            "pk =", "sk =", "smlen =", "sm =", "",
        };
        for (int i = 0; i < 9; ++i) {
            ASSERT_EQ(lines[9 * k + i], want[i]) << "line " << i + 1 << " of the record";
        }
    }
}

TEST(RequestPass, IsReproducible) {
    const std::string first = request_file();
    unsigned char scratch[100];
    // Moves the generator between the two runs, so equal output shows that the pass seeds it
    // itself.
    randombytes(scratch, sizeof scratch);  // whatever state the generator was left in
    EXPECT_EQ(request_file(), first);
}

// ---------------------------------------------------------------- response pass

class ResponsePass : public ::testing::Test {
protected:
    fs::path dir;
    fs::path req_path;

    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs a writable string, and `tmpl` holds the
        // real name only after the call. Each test gets its own directory, which keeps parallel
        // runs apart.
        std::string tmpl = (fs::temp_directory_path() / "kat_driver_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        req_path = dir / "PQCsignKAT_64.req";
    }
    void TearDown() override { fs::remove_all(dir); }

    struct result {
        int status;
        std::string rsp, messages;
    };
    // Writes `request` to the request file and runs the response pass on it.
    result respond(std::string_view request, const sign_backend& backend) {
        write_file(req_path, request);
        result r{};
        std::string messages;
        // Two nested memory streams catch the response and the messages separately. Both are
        // collected whatever the status, so a failed run still shows the part of the response it
        // had written.
        r.rsp = written_by([&](std::FILE* rsp) {
            messages = written_by([&](std::FILE* msg) {
                r.status = kelvaris::kat::write_responses(req_path.c_str(), rsp, "response", msg,
                                                          backend);
            });
        });
        r.messages = messages;
        return r;
    }
};

TEST_F(ResponsePass, RecordsComeFromTheSignatureFunctions) {
    const std::string req = first_records(request_file(), 2);
    const result r = respond(req, kelvaris::kat::default_backend);
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(r.messages, "");

    const std::vector<std::string> in = lines_of(req);
    const std::vector<std::string> out = lines_of(r.rsp);
    ASSERT_EQ(out.size(), 2 + 2 * 9u);
    EXPECT_EQ(out[0], "# KELVARIS");
    EXPECT_EQ(out[1], "");
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const auto rec = out.begin() + 2 + 9 * k;
        // count, seed, mlen and msg are carried over unchanged.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rec[i], in[9 * k + i]);

        // Each case re-seeds the generator from its own seed.
        bytes seed(48), msg(33 * (k + 1));
        // The seed line is put before the message line because ReadHex searches forward only; in
        // the other order the message would be passed over while looking for the seed.
        const file_ptr f = stream_of(in[9 * k + 1] + "\n" + in[9 * k + 3] + "\n");
        ASSERT_EQ(ReadHex(f.get(), seed.data(), 48, "seed = "), 1);
        ASSERT_EQ(ReadHex(f.get(), msg.data(), static_cast<int>(msg.size()), "msg = "), 1);
        // Seeding from the record's own seed and then calling keypair before sign repeats the
        // driver's draws. Signing draws from where key generation left the generator, so the order
        // matters.
        randombytes_init(seed.data(), nullptr, 256);
        bytes pk(CRYPTO_PUBLICKEYBYTES), sk(CRYPTO_SECRETKEYBYTES), sm(CRYPTO_BYTES + msg.size());
        unsigned long long smlen = 0;
        ASSERT_EQ(crypto_sign_keypair(pk.data(), sk.data()), 0);
        ASSERT_EQ(crypto_sign(sm.data(), &smlen, msg.data(), msg.size(), sk.data()), 0);
        ASSERT_EQ(smlen, sm.size());

        EXPECT_EQ(rec[4], "pk = " + hex(pk));
        EXPECT_EQ(rec[5], "sk = " + hex(sk));
        EXPECT_EQ(rec[6], "smlen = " + std::to_string(CRYPTO_BYTES + 33 * (k + 1)));
        EXPECT_EQ(rec[7], "sm = " + hex(sm));
        EXPECT_EQ(rec[8], "");
    }
}

TEST_F(ResponsePass, EmptyMessageIsSignedAndOpened) {
    // Not written by the request pass, but a request file may hold it: the
    // one zero byte ReadHex stores must fit the message buffer.
    const std::string req = "count = 0\n" + seed_line(0x20) + "mlen = 0\nmsg = 00\npk =\nsk =\nsmlen =\nsm =\n\n";
    const result r = respond(req, kelvaris::kat::default_backend);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<std::string> out = lines_of(r.rsp);
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[4], "mlen = 0");
    EXPECT_EQ(out[5], "msg = 00");
    EXPECT_EQ(out[8], "smlen = " + std::to_string(CRYPTO_BYTES));
    // The signed message is the signature alone, two digits per byte, with nothing behind it.
    EXPECT_EQ(out[9].size(), std::string("sm = ").size() + 2 * CRYPTO_BYTES);
}

TEST_F(ResponsePass, CutRequestFileGivesThatManyRecords) {
    const std::string req = request_file();
    // With k = 0 the request file is empty, and the run still succeeds with just the two header
    // lines: finding no further "count = " is the normal end of input, not an error.
    for (const int k : {0, 1, 3}) {
        SCOPED_TRACE(k);
        const result r = respond(first_records(req, k), kCheap);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.messages, "");
        const std::vector<std::string> out = lines_of(r.rsp);
        EXPECT_EQ(out.size(), 2 + 9u * k);
        // rfind with position 0 can match only at the start of the line, so this counts the lines
        // that begin a record.
        EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("count = ", 0) == 0; }), k);
        if (k > 0) {
            EXPECT_EQ(out.back(), "") << "a record ends with an empty line";
        }
    }
}

TEST_F(ResponsePass, ReadsLowerCaseAndOddDigitCountsWritesUpperCase) {
    std::string seed_lower = seed_line(0xA0);
    std::transform(seed_lower.begin(), seed_lower.end(), seed_lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::string seed94 = "seed = " + seed_line(0xA0).substr(9);  // first byte's digits dropped
    // These records leave out the empty "pk =" to "sm =" lines, which the response pass does not
    // need in its input.
    const std::string req = "count = 7\n" + seed_lower + "mlen = 3\nmsg = abcdef\n\n"
                            "count = 8\n" + seed94 + "mlen = 2\nmsg = 1234567\n\n";
    const result r = respond(req, kCheap);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<std::string> out = lines_of(r.rsp);
    ASSERT_EQ(out.size(), 2 + 18u);
    EXPECT_EQ(out[2], "count = 7");
    EXPECT_EQ(out[3] + "\n", seed_line(0xA0));
    EXPECT_EQ(out[5], "msg = ABCDEF");
    EXPECT_EQ(out[11], "count = 8");
    // The 94 digits fill the last 47 bytes and the first becomes 00. The 94 in substr also leaves
    // out the line feed. Likewise "1234567" read into two bytes keeps its last four digits, 4567.
    EXPECT_EQ(out[12], "seed = 00" + seed_line(0xA0).substr(9, 94));
    EXPECT_EQ(out[14], "msg = 4567");
}

TEST_F(ResponsePass, FailuresReportTheirMessageAndStatus) {
    const std::string good = first_records(request_file(), 1);
    const std::string name = req_path.string();
    // Generic parameters let the function names decay to pointers, so a case can swap one function
    // and keep the other three.
    const auto backend = [](auto keypair, auto sign, auto open, auto alloc) {
        return sign_backend{keypair, sign, open, alloc};
    };
    struct Case {
        const char* what;
        std::string second;  // the record after a good one
        sign_backend backend;
        int fail_at;         // which call of the injected function fails
        int status;
        std::string message;
        std::size_t lines_written;  // lines of the failing record left in the response
    };
    const std::string rec = "count = 1\n" + seed_line(1) + "mlen = 3\nmsg = 010203\n\n";
    // Each function runs once per record, so fail_at 2 hits the record after the good one; buffers
    // are allocated several times per record, and the sixth allocation falls in the second. Read
    // errors give -3, allocation -2, backend failures -4. 2147483648 is one more than a 32-bit int
    // holds, and 18446744073709551615 is the largest 64-bit value, where adding the signature
    // length would wrap. The lines left behind show how far the record got: a failed keypair
    // leaves 4, a failed sign 6 with both keys, and a failed open all 9.
    const Case cases[] = {
        {"no seed", "count = 1\nmlen = 3\n", kCheap, 0, -3,
         "ERROR: unable to read 'seed' from <" + name + ">\n", 1},
        {"no mlen", "count = 1\n" + seed_line(1) + "msg = 00\n", kCheap, 0, -3,
         "ERROR: unable to read 'mlen' from <" + name + ">\n", 2},
        {"no msg", "count = 1\n" + seed_line(1) + "mlen = 3\n", kCheap, 0, -3,
         "ERROR: unable to read 'msg' from <" + name + ">\n", 3},
        {"mlen beyond int", "count = 1\n" + seed_line(1) + "mlen = 2147483648\nmsg = 00\n", kCheap, 0, -3,
         "ERROR: unable to read 'mlen' from <" + name + ">\n", 2},
        {"mlen wraps", "count = 1\n" + seed_line(1) + "mlen = 18446744073709551615\nmsg = 00\n", kCheap,
         0, -3, "ERROR: unable to read 'mlen' from <" + name + ">\n", 2},
        {"allocation", rec, backend(cheap_keypair, cheap_sign, cheap_open, calloc_fails), 6, -2,
         "ERROR: unable to allocate the buffers for case <1> (mlen = 3)\n", 3},
        {"keypair", rec, backend(keypair_fails, cheap_sign, cheap_open, plain_calloc), 2, -4,
         "crypto_sign_keypair returned <7>\n", 4},
        {"sign", rec, backend(cheap_keypair, sign_fails, cheap_open, plain_calloc), 2, -4,
         "crypto_sign returned <-9>\n", 6},
        {"open", rec, backend(cheap_keypair, cheap_sign, open_fails, plain_calloc), 2, -4,
         "crypto_sign_open returned <-1>\n", 9},
        {"opened length", rec, backend(cheap_keypair, cheap_sign, open_gives_longer, plain_calloc), 2,
         -4, "crypto_sign_open returned bad 'mlen': Got <4>, expected <3>\n", 9},
        {"opened message", rec, backend(cheap_keypair, cheap_sign, open_alters_message, plain_calloc),
         2, -4, "crypto_sign_open returned bad 'm' value\n", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The counters are global, so without this reset the calls of earlier cases would shift
        // which call fails.
        g_calls = 0;
        g_fail_at = c.fail_at;
        const result r = respond(good + c.second, c.backend);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.messages, c.message);
        // The header, the good record, and what was written of the failing one.
        const std::vector<std::string> out = lines_of(r.rsp);
        EXPECT_EQ(out.size(), 2 + 9 + c.lines_written);
        // EXPECT_EQ above does not stop the test, so the index is guarded against a response that
        // came out too short.
        if (out.size() > 11) {
            EXPECT_EQ(out[11], "count = 1");
        }
    }
}

TEST_F(ResponsePass, MissingRequestFileIsReported) {
    const fs::path missing = dir / "absent.req";
    std::string messages;
    int status = 0;
    const std::string rsp = written_by([&](std::FILE* f) {
        messages = written_by([&](std::FILE* msg) {
            status = kelvaris::kat::write_responses(missing.c_str(), f, "response", msg);
        });
    });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(messages, "Couldn't open <" + missing.string() + "> for read\n");
    // Not even the header is written when the request file cannot be opened.
    EXPECT_EQ(rsp, "");
}

// ---------------------------------------------------------------- whole driver

using GenerateKatFiles = ResponsePass;

TEST_F(GenerateKatFiles, WritesBothFiles) {
    const fs::path rsp_path = dir / "PQCsignKAT_64.rsp";
    // -100 is none of the expected statuses, so a run that did not set it cannot pass for a
    // success.
    int status = -100;
    const std::string messages = written_by([&](std::FILE* msg) {
        status = kelvaris::kat::generate_kat_files(req_path.c_str(), rsp_path.c_str(), msg, kCheap);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(messages, "");
    EXPECT_EQ(read_file(req_path), request_file());
    const std::vector<std::string> out = lines_of(read_file(rsp_path));
    ASSERT_EQ(out.size(), 2 + 900u);
    EXPECT_EQ(out[0], "# KELVARIS");
    // Two header lines and 99 records of nine lines put the last record at index 893; its mlen
    // line is two further on, with 33 * 100 = 3300.
    EXPECT_EQ(out[2 + 9 * 99], "count = 99");
    EXPECT_EQ(out[2 + 9 * 99 + 2], "mlen = 3300");
}

TEST_F(GenerateKatFiles, ReportsAFileThatCannotBeOpenedForWriting) {
    // The parent directory does not exist, so opening fails whatever the user's permissions are.
    // In the second case the request file can be written and the response file is the one that
    // fails.
    const fs::path nowhere = dir / "no such dir" / "f";
    const fs::path rsp_path = dir / "PQCsignKAT_64.rsp";
    struct Case {
        fs::path req, rsp, named;
    };
    for (const Case& c : {Case{nowhere, rsp_path, nowhere}, Case{req_path, nowhere, nowhere}}) {
        int status = 0;
        const std::string messages = written_by([&](std::FILE* msg) {
            status = kelvaris::kat::generate_kat_files(c.req.c_str(), c.rsp.c_str(), msg, kCheap);
        });
        EXPECT_EQ(status, -1);
        EXPECT_EQ(messages, "Couldn't open <" + c.named.string() + "> for write\n");
    }
}

// ---------------------------------------------------------------- failed writes

// Runs the whole driver with kCheap, its messages going to a memory stream.
struct run_result {
    int status;
    std::string messages;
};
run_result generate(const fs::path& req, const fs::path& rsp) {
    run_result r{-100, {}};
    r.messages = written_by([&](std::FILE* msg) {
        r.status = kelvaris::kat::generate_kat_files(req.c_str(), rsp.c_str(), msg, kCheap);
    });
    return r;
}

// Runs the whole driver with kCheap in a child process under a file size
// limit of `bytes` (RLIMIT_FSIZE), its messages going through a pipe, which
// the limit does not cover. Returns the exit code (-1 when the child did not
// exit) and the messages.
run_result generate_with_file_size_limit(const fs::path& req, const fs::path& rsp, rlim_t bytes) {
    // A child process is needed because the limit also lowers the hard maximum, which an ordinary
    // process cannot raise again; set in the test process it would hold for the later tests too.
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::FILE* messages = fdopen(fds[1], "w");
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit limit{bytes, bytes};
        // Exit code 100 marks a failed setup, distinct from the 251 that a write error gives.
        if (messages == nullptr || setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(100);
        const int status = kelvaris::kat::generate_kat_files(req.c_str(), rsp.c_str(), messages, kCheap);
        // _Exit does not flush stdio streams, so without this close the buffered messages would be
        // lost. _Exit is still used because a normal exit would run the handlers and flush the
        // buffers inherited from the test process.
        std::fclose(messages);
        std::_Exit(static_cast<unsigned char>(status));
    }
    // The parent's copy of the write end must be closed, or the read loop below would wait forever
    // for an end of file.
    close(fds[1]);
    run_result r{-1, {}};
    char buf[256];
    // The pipe is drained before waitpid: a child blocked on a full pipe would never exit, and
    // both processes would wait for each other.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.messages.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int wstatus = 0;
    // A failed fork and a child killed by a signal both leave the status at -1.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    return r;
}

using WriteErrors = ResponsePass;

// A full device: /dev/full takes the open but fails every write that reaches
// it. The request file is written whole before the response file is touched.
TEST_F(WriteErrors, AFullDeviceFailsTheRunAndNamesTheFile) {
    const fs::path rsp_path = dir / "PQCsignKAT_64.rsp";
    for (const fs::path& full : {req_path, rsp_path}) {
        SCOPED_TRACE(full.string());
        // The previous round leaves a link and perhaps a regular file here, and create_symlink
        // fails on a name that exists. remove takes away the link itself, not the device it points
        // to.
        fs::remove(req_path);
        fs::remove(rsp_path);
        fs::create_symlink("/dev/full", full);
        const run_result r = generate(req_path, rsp_path);
        EXPECT_EQ(r.status, kelvaris::kat::KAT_WRITE_ERROR);
        EXPECT_EQ(r.messages,
                  "ERROR: unable to write <" + full.string() + ">: No space left on device\n");
        // When the response file is the full one, the request file must already be complete.
        if (full == rsp_path) {
            EXPECT_EQ(read_file(req_path), request_file());
        }
    }
}

// A file size limit fails the write that would pass it, at a chosen byte:
// the first one, the last one of a file (which reaches the disk only when the
// file is closed), or one in the middle.
TEST_F(WriteErrors, ALimitAnywhereInEitherFileFailsTheRun) {
    const fs::path rsp_path = dir / "PQCsignKAT_64.rsp";
    // An unlimited run supplies the sizes from which the limits are derived. That works because
    // the output is reproducible, so the limited runs would write files of the same lengths.
    const run_result whole = generate(req_path, rsp_path);
    ASSERT_EQ(whole.status, 0) << whole.messages;
    const auto req_size = static_cast<rlim_t>(fs::file_size(req_path));
    const auto rsp_size = static_cast<rlim_t>(fs::file_size(rsp_path));
    // The third case depends on this: a limit of req_size lets the request file through whole and
    // stops the response file partway.
    ASSERT_LT(req_size, rsp_size);

    struct Case {
        const char* what;
        rlim_t limit;
        fs::path failing;
    };
    // A limit of N bytes allows a file of exactly N, so size - 1 rejects just the last byte. Since
    // the response file is the longer one, its limit of rsp_size - 1 leaves the request file
    // untouched.
    const Case cases[] = {
        {"request file, first byte", 0, req_path},
        {"request file, last byte", req_size - 1, req_path},
        {"response file, within", req_size, rsp_path},
        {"response file, last byte", rsp_size - 1, rsp_path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(req_path);
        fs::remove(rsp_path);
        const run_result r = generate_with_file_size_limit(req_path, rsp_path, c.limit);
        // An exit status keeps the low eight bits, so -5 arrives as 256 - 5 = 251.
        EXPECT_EQ(r.status, 256 + kelvaris::kat::KAT_WRITE_ERROR);  // the exit status of -5
        EXPECT_EQ(r.messages, "ERROR: unable to write <" + c.failing.string() + ">: File too large\n");
    }
}

}  // namespace
