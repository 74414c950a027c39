// The random byte generator and the seed expander, checked against models of
// the same constructions written over OpenSSL's own AES-256-CTR and -ECB
// modes, and against fixed known answers.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fork_detect.h"
#include "common/rng.h"
#include "common/rng_internal.h"
#include "sign/api.h"

namespace {

using bytes = std::vector<unsigned char>;
using block = std::array<unsigned char, 16>;
using key256 = std::array<unsigned char, 32>;
using seed384 = std::array<unsigned char, 48>;

bytes from_hex(std::string_view hex) {
    bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

template <std::size_t N>
std::array<unsigned char, N> pattern(unsigned start, unsigned step) {
    std::array<unsigned char, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(start + step * i);
    return out;
}

struct evp_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL AES-256 in CTR mode: the keystream E(iv), E(iv + 1), ... with the
// whole 16-byte block as a big-endian counter, cut to n bytes.
bytes ctr_stream(const unsigned char* key, const block& iv, std::size_t n) {
    std::unique_ptr<EVP_CIPHER_CTX, evp_free> ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv.data()), 1);
    const bytes zeros(n);
    bytes out(n + 16);
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
    out.resize(n);
    return out;
}

// OpenSSL AES-256 in ECB mode on one block, padding off.
block ecb(const unsigned char* key, const block& in) {
    std::unique_ptr<EVP_CIPHER_CTX, evp_free> ctx(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    block out{};
    int len = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), 16), 1);
    return out;
}

// v + k modulo 2^128, v big-endian.
block add_be(block v, std::uint64_t k) {
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
        const unsigned sum = v[i] + static_cast<unsigned>(k & 0xFF) + carry;
        v[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
        k >>= 8;
    }
    return v;
}

// CTR_DRBG (AES-256, no derivation function) as SP 800-90A states it: the
// update step and the generate step are both CTR-mode keystream from V + 1.
struct model_drbg {
    key256 key{};
    block v{};
    int reseed_counter = 0;

    void update(const unsigned char* provided) {
        bytes temp = ctr_stream(key.data(), add_be(v, 1), 48);
        if (provided != nullptr)
            for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
        std::copy_n(temp.begin(), 32, key.begin());
        std::copy_n(temp.begin() + 32, 16, v.begin());
    }
    void instantiate(const seed384& entropy, const unsigned char* pers) {
        seed384 material = entropy;
        if (pers != nullptr)
            for (int i = 0; i < 48; ++i) material[i] ^= pers[i];
        key = {};
        v = {};
        update(material.data());
        reseed_counter = 1;
    }
    bytes generate(std::size_t n) {
        bytes out = ctr_stream(key.data(), add_be(v, 1), n);
        v = add_be(v, (n + 15) / 16);
        update(nullptr);
        ++reseed_counter;
        return out;
    }
};

bytes draw(std::size_t n) {
    bytes out(n + 1, 0xEE);  // one guard byte
    EXPECT_EQ(randombytes(out.data(), n), 0);
    EXPECT_EQ(out[n], 0xEE) << "randombytes wrote past " << n << " bytes";
    out.resize(n);
    return out;
}

void expect_state(const model_drbg& m) {
    EXPECT_EQ(0, std::memcmp(DRBG_ctx.key, m.key.data(), 32));
    EXPECT_EQ(0, std::memcmp(DRBG_ctx.v, m.v.data(), 16));
    EXPECT_EQ(DRBG_ctx.reseed_counter, m.reseed_counter);
}

const seed384 kFixedEntropy = pattern<48>(0, 1);  // 0x00 .. 0x2F

// ---------------------------------------------------------------- AES256_ECB

TEST(Aes256Ecb, MatchesTheFips197Aes256Example) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const bytes pt = from_hex("00112233445566778899aabbccddeeff");
    block out{};
    AES256_ECB(key.data(), pt.data(), out.data());
    EXPECT_EQ(bytes(out.begin(), out.end()), from_hex("8ea2b7ca516745bfeafc49904b496089"));
}

TEST(Aes256Ecb, AgreesWithOpenSslEcbAndWorksInPlace) {
    for (unsigned k = 0; k < 8; ++k) {
        const key256 key = pattern<32>(k * 31 + 5, 2 * k + 1);
        const block in = pattern<16>(k * 17, 7);
        block out{};
        AES256_ECB(key.data(), in.data(), out.data());
        EXPECT_EQ(out, ecb(key.data(), in)) << "key " << k;
        block inplace = in;
        AES256_ECB(key.data(), inplace.data(), inplace.data());
        EXPECT_EQ(inplace, out) << "key " << k;
    }
}

// ------------------------------------------------------------ counter walk

TEST(IncrementBe, CarriesThroughTrailingFFBytes) {
    struct Case {
        std::vector<unsigned char> before, after;
    };
    const Case cases[] = {
        {{0x00, 0x00}, {0x00, 0x01}},
        {{0x12, 0x00, 0xFF}, {0x12, 0x01, 0x00}},
        {{0x01, 0xFF, 0xFF, 0xFF}, {0x02, 0x00, 0x00, 0x00}},
        {std::vector<unsigned char>(16, 0xFF), std::vector<unsigned char>(16, 0x00)},
    };
    for (const Case& c : cases) {
        auto v = c.before;
        kelvaris::kat::increment_be(v);
        EXPECT_EQ(v, c.after);
    }
}

TEST(IncrementBe, StaysInsideTheGivenBytes) {
    std::array<unsigned char, 16> blk;
    blk.fill(0xFF);
    kelvaris::kat::increment_be(std::span(blk).subspan<12, 4>());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(blk[i], 0xFF) << "byte " << i;
    for (int i = 12; i < 16; ++i) EXPECT_EQ(blk[i], 0x00) << "byte " << i;
}

// ------------------------------------------------------------ update step

TEST(DrbgUpdate, EncryptsTheNextThreeCounterValuesAndXorsTheData) {
    const key256 key0 = pattern<32>(0x40, 3);
    const seed384 data = pattern<48>(0x99, 5);
    struct Case {
        const char* name;
        block v;
        const unsigned char* provided;
    };
    block all_ff;
    all_ff.fill(0xFF);
    block ends_00ff = pattern<16>(1, 1);
    ends_00ff[14] = 0x00;
    ends_00ff[15] = 0xFF;
    const Case cases[] = {
        {"zero counter, no data", {}, nullptr},
        {"counter wraps from all FF", all_ff, nullptr},
        {"carry out of the last byte", ends_00ff, data.data()},
        {"with data", pattern<16>(0x10, 0x11), data.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key256 key = key0;
        block v = c.v;
        AES256_CTR_DRBG_Update(c.provided, key.data(), v.data());

        std::array<unsigned char, 48> want;
        for (int i = 0; i < 3; ++i) {
            const block b = ecb(key0.data(), add_be(c.v, static_cast<std::uint64_t>(i + 1)));
            std::copy(b.begin(), b.end(), want.begin() + 16 * i);
        }
        if (c.provided != nullptr)
            for (int i = 0; i < 48; ++i) want[i] ^= c.provided[i];
        EXPECT_TRUE(std::equal(key.begin(), key.end(), want.begin()));
        EXPECT_TRUE(std::equal(v.begin(), v.end(), want.begin() + 32));
    }
    // Spelled out for the wrap: the first block encrypted is the zero block.
    key256 key = key0;
    AES256_CTR_DRBG_Update(nullptr, key.data(), all_ff.data());
    const block first = ecb(key0.data(), block{});
    EXPECT_TRUE(std::equal(first.begin(), first.end(), key.begin()));
}

TEST(DrbgUpdate, NullDataEqualsZeroData) {
    const key256 key0 = pattern<32>(7, 9);
    const block v0 = pattern<16>(3, 4);
    const seed384 zeros{};
    key256 k1 = key0, k2 = key0;
    block v1 = v0, v2 = v0;
    AES256_CTR_DRBG_Update(nullptr, k1.data(), v1.data());
    AES256_CTR_DRBG_Update(zeros.data(), k2.data(), v2.data());
    EXPECT_EQ(k1, k2);
    EXPECT_EQ(v1, v2);
}

// ------------------------------------------------------------ generator

TEST(Randombytes, KnownAnswerAfterTheDriverEntropy) {
    // First 48 bytes after instantiating with 0x00..0x2F, worked out with the
    // openssl command-line tool's aes-256-ctr from the SP 800-90A steps.
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    EXPECT_EQ(draw(48), from_hex("061550234D158C5EC95595FE04EF7A25767F2E24CC2BC479"
                                 "D09D86DC9ABCFDE7056A8C266F9EF97ED08541DBD2E1FFA1"));
    EXPECT_EQ(DRBG_ctx.reseed_counter, 2);
}

TEST(Randombytes, FollowsTheModelOverRequestSequences) {
    const seed384 pers = pattern<48>(0xA0, 13);
    struct Case {
        const char* name;
        seed384 entropy;
        const unsigned char* pers;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        {"block multiples", kFixedEntropy, nullptr, {16, 16, 32, 48}},
        {"partial blocks", kFixedEntropy, nullptr, {1, 15, 17, 20, 31, 33}},
        {"empty requests", pattern<48>(0xFF, 0xFB), nullptr, {0, 0, 16, 0, 5}},
        {"personalized", pattern<48>(9, 77), pers.data(), {48, 3300, 7}},
        {"long request", pattern<48>(1, 3), nullptr, {4099, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model_drbg model;
        model.instantiate(c.entropy, c.pers);
        randombytes_init(c.entropy.data(), c.pers, 256);
        expect_state(model);
        for (const std::size_t n : c.lengths) {
            SCOPED_TRACE(n);
            EXPECT_EQ(draw(n), model.generate(n));
            expect_state(model);
        }
    }
}

TEST(Randombytes, EachRequestRekeysTheGenerator) {
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    const bytes whole = draw(32);

    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    const bytes first = draw(16);
    const bytes second = draw(16);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
    EXPECT_FALSE(std::equal(second.begin(), second.end(), whole.begin() + 16));

    // An empty request writes nothing but still moves the stream on.
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    EXPECT_EQ(randombytes(nullptr, 0), 0);
    EXPECT_EQ(DRBG_ctx.reseed_counter, 2);
    EXPECT_NE(draw(16), first);

    // 20 bytes: two blocks, the second cut after 4 bytes; the next request
    // starts from a fresh key, not from the dropped 12 bytes.
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    const bytes twenty = draw(20);
    EXPECT_TRUE(std::equal(twenty.begin(), twenty.end(), whole.begin()));
    EXPECT_NE(draw(12), bytes(whole.begin() + 20, whole.end()));
}

TEST(RandombytesInit, ReplacesTheWholeState) {
    const seed384 zeros{};
    bytes reference;
    for (const int strength : {256, 128, 0}) {
        for (const unsigned char* pers : {static_cast<const unsigned char*>(nullptr), zeros.data()}) {
            draw(5);  // leave some earlier state behind
            randombytes_init(kFixedEntropy.data(), pers, strength);
            EXPECT_EQ(DRBG_ctx.reseed_counter, 1);
            bytes run = draw(40);
            const bytes more = draw(8);
            run.insert(run.end(), more.begin(), more.end());
            draw(0);
            EXPECT_EQ(DRBG_ctx.reseed_counter, 4);
            if (reference.empty()) reference = run;
            EXPECT_EQ(run, reference) << "strength " << strength << (pers ? ", zero string" : ", null");
        }
    }
    // A personalization string that is not zero selects another stream.
    const seed384 pers = pattern<48>(1, 0);
    randombytes_init(kFixedEntropy.data(), pers.data(), 256);
    EXPECT_NE(draw(40), bytes(reference.begin(), reference.begin() + 40));
}

TEST(Randombytes, SeedsItselfWhenNeverInstantiated) {
    // The all-zero record is the state before any randombytes_init.
    model_drbg zero_state;
    const bytes predictable = zero_state.generate(32);

    DRBG_ctx = drbg_state{};
    const bytes a = draw(32);
    EXPECT_EQ(DRBG_ctx.reseed_counter, 2);  // instantiated, then one request
    EXPECT_NE(a, predictable);

    DRBG_ctx = drbg_state{};
    const bytes b = draw(32);
    EXPECT_NE(b, predictable);
    EXPECT_NE(a, b) << "two self-seeded generators gave the same bytes";

    // An instantiated generator is left alone, whatever its key.
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    model_drbg model;
    model.instantiate(kFixedEntropy, nullptr);
    EXPECT_EQ(draw(48), model.generate(48));
}

// How a child is made: fork(), which runs the fork handlers; the clone
// system call itself, which runs none; and that with a new pid namespace,
// where the child is process 1 (needs CAP_SYS_ADMIN).
enum class spawn { fork, raw_clone, new_pid_namespace };

pid_t make_child(spawn how) {
    if (how == spawn::fork) {
        return fork();
    }
    const unsigned long flags = SIGCHLD | (how == spawn::new_pid_namespace ? CLONE_NEWPID : 0);
    return static_cast<pid_t>(syscall(SYS_clone, flags, nullptr, nullptr, nullptr, nullptr));
}

// The bytes `make` returns in a child made now as `how` says (which then
// ends), or nothing when the child fails; `*refused` tells whether the
// system refused to make it. No test assertion runs in the child, so it may
// itself use this.
bytes from_child(const std::function<bytes()> &make, spawn how = spawn::fork,
                 bool *refused = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = make_child(how);
    if (refused != nullptr) {
        *refused = pid < 0 && (errno == EPERM || errno == EINVAL || errno == ENOSPC);
    }
    if (pid == 0) {
        close(fds[0]);
        alarm(30);
        const bytes b = make();
        const bool written = write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    bytes got;
    unsigned char buf[512];
    for (ssize_t n; pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
    }
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return {};
    }
    return got;
}

// A key pair from crypto_sign_keypair, public key then secret key.
bytes draw_key_pair() {
    bytes both(CRYPTO_PUBLICKEYBYTES + CRYPTO_SECRETKEYBYTES);
    crypto_sign_keypair(both.data(), both.data() + CRYPTO_PUBLICKEYBYTES);
    return both;
}

// A generator that seeded itself from the kernel belongs to the process that
// did: a child forked from it, and a child of that child, seed anew, so the
// key pairs (and any other bytes) drawn after the fork differ; the parent
// goes on with its own stream, unchanged by the fork.
TEST(RandombytesAfterFork, SelfSeededStreamIsNotContinuedInAChild) {
    DRBG_ctx = drbg_state{};  // never instantiated, as in a fresh process
    (void)draw(16);           // seeds from the kernel
    const drbg_state before_fork = DRBG_ctx;

    const bytes child_and_grandchild = from_child([] {
        bytes both = draw_key_pair();
        const bytes grandchild = from_child(draw_key_pair);
        both.insert(both.end(), grandchild.begin(), grandchild.end());
        return both;
    });
    const bytes parent = draw_key_pair();
    ASSERT_EQ(child_and_grandchild.size(), 2 * parent.size()) << "a child failed";
    const bytes child(child_and_grandchild.begin(), child_and_grandchild.begin() + 96);
    const bytes grandchild(child_and_grandchild.begin() + 96, child_and_grandchild.end());
    EXPECT_NE(child, parent);
    EXPECT_NE(grandchild, parent);
    EXPECT_NE(grandchild, child);

    // The parent's stream went on where it stood.
    DRBG_ctx = before_fork;
    EXPECT_EQ(draw_key_pair(), parent);
}

// The same for children that no fork handler sees: made by the clone system
// call itself, and made so in a new pid namespace by a process that is
// process 1 of its own, so that parent and child have the same process id.
// Where the kernel has the wiped page, it tells the child apart; the process
// id alone does not (the child then handed out its parent's next key pair).
TEST(RandombytesAfterFork, SelfSeededStreamIsNotContinuedAfterARawClone) {
    DRBG_ctx = drbg_state{};
    (void)draw(16);
    const bytes child = from_child(draw_key_pair, spawn::raw_clone);
    const bytes parent = draw_key_pair();
    ASSERT_EQ(child.size(), parent.size()) << "the child failed";
    EXPECT_NE(child, parent);
}

TEST(RandombytesAfterFork, SelfSeededStreamIsNotContinuedInAChildWithItsParentsPid) {
    // In a pid namespace of its own, a process 1 seeds its generator and
    // makes a child in a further namespace, process 1 there too; each hands
    // out its next key pair and process id.
    bool refused = false;
    const bytes both = from_child(
        [] {
            DRBG_ctx = drbg_state{};
            (void)draw(16);
            const auto with_pid = [] {
                bytes b = draw_key_pair();
                b.push_back(static_cast<unsigned char>(getpid()));
                return b;
            };
            bytes out = from_child(with_pid, spawn::new_pid_namespace);
            const bytes own = with_pid();
            out.insert(out.end(), own.begin(), own.end());
            return out;
        },
        spawn::new_pid_namespace, &refused);
    if (refused) {
        GTEST_SKIP() << "no new pid namespace here (it needs CAP_SYS_ADMIN): the case of a child "
                        "with its parent's process id is not checked";
    }
    const std::size_t pair = CRYPTO_PUBLICKEYBYTES + CRYPTO_SECRETKEYBYTES;
    ASSERT_EQ(both.size(), 2 * (pair + 1)) << "a child failed";
    const bytes child(both.begin(), both.begin() + pair);
    const bytes parent(both.begin() + pair + 1, both.end() - 1);
    ASSERT_EQ(both[pair], 1) << "the child is not process 1";
    ASSERT_EQ(both.back(), 1) << "the parent is not process 1";
    EXPECT_NE(child, parent) << "the child continued its parent's stream (detection: "
                             << kelvaris::fork_detect::method() << ")";
}

// The detection this system uses, named so the test log shows it: the
// wiped page on Linux (its kernels have had it since 4.14).
TEST(ForkDetect, UsesTheWipedPageOnLinux) {
    const std::string method = kelvaris::fork_detect::method();
    std::printf("fork detection: %s\n", method.c_str());
#if defined(__linux__) && defined(MADV_WIPEONFORK)
    EXPECT_EQ(method, "wipe-on-fork page");
#else
    EXPECT_EQ(method, "process id");
#endif
}

// A generator seeded by randombytes_init keeps its documented, deterministic
// stream in a child, also when it had seeded itself before.
TEST(RandombytesAfterFork, ExplicitlySeededStreamIsTheSameInAChild) {
    DRBG_ctx = drbg_state{};
    (void)draw(16);  // first seeded from the kernel, then explicitly
    randombytes_init(kFixedEntropy.data(), nullptr, 256);
    const bytes child = from_child(draw_key_pair);
    const bytes parent = draw_key_pair();
    ASSERT_FALSE(child.empty()) << "the child failed";
    EXPECT_EQ(child, parent);
    const bytes child_bytes = from_child([] { return draw(48); });
    EXPECT_EQ(child_bytes, draw(48));
}

// Requests past 4 GiB: the fill loop keeps every position and length in
// std::size_t, so nothing wraps at 2^31 or 2^32. AES would make this slow, so
// an identity "cipher" stands in and the output is the counter sequence
// itself. One MiB of memory is mapped over and over to make the 4 GiB buffer;
// what the end of the buffer shows is what the last blocks wrote.
TEST(CtrFill, FillsRequestsPastFourGigabytes) {
    constexpr std::size_t window = std::size_t{1} << 20;
    constexpr std::size_t body = std::size_t{1} << 32;  // a multiple of window
    constexpr std::size_t n = body + 20;
    constexpr std::size_t mapped = body + 4096;  // the tail and a guard in a page of their own

    void* const mem = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    struct unmapper {
        void operator()(void* p) const { munmap(p, mapped); }
    };
    const std::unique_ptr<void, unmapper> unmap(mem);
    auto* const out = static_cast<unsigned char*>(mem);
    const int fd = memfd_create("ctr_fill_test", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, window), 0);
    for (std::size_t off = 0; off < body; off += window) {
        ASSERT_NE(mmap(out + off, window, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0),
                  MAP_FAILED);
    }
    close(fd);
    std::fill(out + n, out + n + 16, 0xAB);

    block v0 = pattern<16>(0x30, 1);
    v0[11] = v0[12] = v0[13] = v0[14] = 0xFF;  // the counter carries past 32 bits on the way
    block v = v0;
    kelvaris::kat::ctr_fill(std::span(out, n), v,
                            [](const unsigned char* in, unsigned char* o) { std::memcpy(o, in, 16); });

    // The block at offset 16 i holds v0 + i + 1.
    const auto block_at = [&](std::size_t off) {
        block b;
        std::memcpy(b.data(), out + off, 16);
        return b;
    };
    constexpr std::uint64_t full_blocks = body / 16;
    EXPECT_EQ(block_at(body - 32), add_be(v0, full_blocks - 1));
    EXPECT_EQ(block_at(body - 16), add_be(v0, full_blocks));
    EXPECT_EQ(block_at(body), add_be(v0, full_blocks + 1));
    const block last = add_be(v0, full_blocks + 2);
    EXPECT_TRUE(std::equal(last.begin(), last.begin() + 4, out + n - 4));
    EXPECT_EQ(v, last) << "one increment per block, the cut one included";
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[n + i], 0xAB) << "past the end, byte " << i;
}

// ------------------------------------------------------------ seed expander

class SeedExpander : public ::testing::Test {
protected:
    const key256 seed = pattern<32>(0x11, 0x0D);
    const std::array<unsigned char, 8> diversifier = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
    seedexpander_state st{};

    static block first_counter(const std::array<unsigned char, 8>& div, unsigned long long maxlen) {
        block iv{};
        std::copy(div.begin(), div.end(), iv.begin());
        for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<unsigned char>(maxlen >> (24 - 8 * i));
        return iv;
    }
    // The expander's stream: AES-256-CTR under the seed from block counter 0.
    bytes stream(unsigned long long maxlen, std::size_t n) const {
        return ctr_stream(seed.data(), first_counter(diversifier, maxlen), n);
    }
    void init(unsigned long long maxlen) {
        ASSERT_EQ(seedexpander_init(&st, seed.data(), diversifier.data(), maxlen), SEEDEXPANDER_OK);
    }
    bytes take(std::size_t n) {
        bytes out(n + 1, 0xEE);
        EXPECT_EQ(seedexpander(&st, out.data(), n), SEEDEXPANDER_OK);
        EXPECT_EQ(out[n], 0xEE) << "seedexpander wrote past " << n << " bytes";
        out.resize(n);
        return out;
    }
    std::array<unsigned char, sizeof(seedexpander_state)> snapshot() const {
        std::array<unsigned char, sizeof(seedexpander_state)> s;
        std::memcpy(s.data(), &st, sizeof st);
        return s;
    }
};

TEST_F(SeedExpander, InitAcceptsLimitsThatFitIn32Bits) {
    for (const unsigned long long maxlen : {0ull, 1ull, 32ull, 0x01020304ull, 0xFFFFFFFFull}) {
        SCOPED_TRACE(maxlen);
        std::memset(&st, 0xA5, sizeof st);
        init(maxlen);
        EXPECT_EQ(st.bytes_left, maxlen);
        EXPECT_EQ(st.out_used, 16);
        EXPECT_EQ(block(std::to_array(st.out_block)), block{});
        EXPECT_EQ(key256(std::to_array(st.cipher_key)), seed);
        EXPECT_EQ(block(std::to_array(st.counter_block)), first_counter(diversifier, maxlen));
    }
}

TEST_F(SeedExpander, InitRefusesLargerLimitsAndLeavesTheRecord) {
    for (const unsigned long long maxlen : {0x100000000ull, 0x1FFFFFFFFull, ~0ull}) {
        SCOPED_TRACE(maxlen);
        std::memset(&st, 0xA5, sizeof st);
        const auto before = snapshot();
        EXPECT_EQ(seedexpander_init(&st, seed.data(), diversifier.data(), maxlen),
                  SEEDEXPANDER_LIMIT_TOO_LARGE);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(SeedExpander, StreamIsTheSameHoweverRequestsCutIt) {
    const std::vector<std::vector<std::size_t>> cuts = {
        {32}, {5, 20, 7}, {16, 16}, {1, 15, 16, 1}, {0, 3, 0, 29, 0}, {17, 100, 1, 200},
    };
    for (const auto& lengths : cuts) {
        init(1000);
        bytes got;
        for (const std::size_t n : lengths) {
            const bytes part = take(n);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, stream(1000, got.size())) << "cut into " << lengths.size() << " requests";
    }
    // Block 0 spelled out: the seed encrypts diversifier | maxlen | 00000000.
    init(1000);
    const bytes first = take(16);
    block iv = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0x00, 0x00, 0x03, 0xE8, 0, 0, 0, 0};
    const block want = ecb(seed.data(), iv);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), want.begin()));
}

TEST_F(SeedExpander, DiversifierAndLimitSelectTheStream) {
    init(1000);
    const bytes base = take(16);
    init(1001);
    EXPECT_NE(take(16), base);

    std::array<unsigned char, 8> other = diversifier;
    other[7] ^= 1;
    ASSERT_EQ(seedexpander_init(&st, seed.data(), other.data(), 1000), SEEDEXPANDER_OK);
    const bytes diversified = take(16);
    EXPECT_NE(diversified, base);
    EXPECT_EQ(diversified, ctr_stream(seed.data(), first_counter(other, 1000), 16));
}

TEST_F(SeedExpander, RequestMustStayBelowTheAllowance) {
    unsigned char buf[64] = {};
    init(32);
    EXPECT_EQ(seedexpander(&st, buf, 31), SEEDEXPANDER_OK);
    EXPECT_EQ(st.bytes_left, 1u);
    EXPECT_EQ(seedexpander(&st, buf, 1), SEEDEXPANDER_REQUEST_TOO_LONG);
    EXPECT_EQ(seedexpander(&st, buf, 0), SEEDEXPANDER_OK);

    init(0);
    EXPECT_EQ(seedexpander(&st, buf, 0), SEEDEXPANDER_REQUEST_TOO_LONG);

    init(40);
    EXPECT_EQ(seedexpander(&st, buf, 40), SEEDEXPANDER_REQUEST_TOO_LONG);
    EXPECT_EQ(seedexpander(&st, buf, 39), SEEDEXPANDER_OK);
}

TEST_F(SeedExpander, FailuresChangeNothing) {
    init(100);
    take(5);  // a block in use, part of it handed out
    const auto before = snapshot();
    bytes buf(200, 0x5A);

    EXPECT_EQ(seedexpander(&st, nullptr, 1), SEEDEXPANDER_NULL_OUTPUT);
    // The null check comes first, even for a request that is too long.
    EXPECT_EQ(seedexpander(&st, nullptr, 1000), SEEDEXPANDER_NULL_OUTPUT);
    EXPECT_EQ(seedexpander(&st, buf.data(), 95), SEEDEXPANDER_REQUEST_TOO_LONG);
    EXPECT_EQ(seedexpander(&st, buf.data(), ~0ull), SEEDEXPANDER_REQUEST_TOO_LONG);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(buf, bytes(200, 0x5A));

    // The stream continues where it was.
    const bytes whole = stream(100, 25);
    EXPECT_EQ(take(20), bytes(whole.begin() + 5, whole.end()));
}

TEST_F(SeedExpander, EncryptsTheNextBlockOnlyWhenARequestNeedsIt) {
    init(100);
    const bytes expect = stream(100, 32);
    EXPECT_EQ(take(16), bytes(expect.begin(), expect.begin() + 16));
    EXPECT_EQ(st.out_used, 16);
    EXPECT_EQ(st.counter_block[15], 1);  // block 1 not made yet
    EXPECT_EQ(take(16), bytes(expect.begin() + 16, expect.end()));
    EXPECT_EQ(st.counter_block[15], 2);
}

TEST_F(SeedExpander, BlockCounterCarriesOnlyWithinItsFourBytes) {
    struct Case {
        std::array<unsigned char, 4> before, after;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0x01, 0x00}},
        {{0x00, 0x01, 0xFF, 0xFF}, {0x00, 0x02, 0x00, 0x00}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        init(0xFFFFFFFF);
        std::copy(c.before.begin(), c.before.end(), st.counter_block + 12);
        block in;
        std::memcpy(in.data(), st.counter_block, 16);

        const block want = ecb(seed.data(), in);
        EXPECT_EQ(take(16), bytes(want.begin(), want.end()));
        EXPECT_TRUE(std::equal(c.after.begin(), c.after.end(), st.counter_block + 12));
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + 12, st.counter_block));
    }
}

}  // namespace
