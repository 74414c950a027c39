// The streaming verifier's context as plain bytes: resumed in another
// process from its saved bytes, refused when misaligned or when its bytes
// are not a state the library can continue (an id of no backend this CPU
// runs, a sponge out of range), never followed anywhere.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hash/haraka_context.h"
#include "sign/api.h"
#include "sign/verify_internal.h"
#include "signing_fixtures.h"

extern char **environ;

namespace {

using kelvaris::test::bytes;
using kelvaris::stream::stream_state;

// A signature, its message and key, and a context that has taken the first
// `cut` bytes of the message.
struct fixture {
    kelvaris::test::key_pair kp = kelvaris::test::seeded_pair(31);
    bytes msg = kelvaris::test::pattern(1000, 5);
    bytes sig = kelvaris::test::sign_serial(msg, kp, kelvaris::test::pattern(16, 9));
    static constexpr std::size_t cut = 333;
    kelvaris_verify_ctx ctx;
    fixture() {
        EXPECT_EQ(kelvaris_verify_init(&ctx, sig.data(), sig.size(), kp.pk.data()), 0);
        EXPECT_EQ(kelvaris_verify_update(&ctx, msg.data(), cut), 0);
    }
    stream_state &state() { return *reinterpret_cast<stream_state *>(ctx.opaque); }
};

// --- The other process ---------------------------------------------------------
//
// Started as this program with KELVARIS_STREAM_RESUME naming a file that
// holds a context's bytes, the signature and the rest of the message: reads
// them into fresh memory, resumes, and exits with 0 for a valid signature,
// 1 for -1 from the verifier, 2 when it cannot read the file. Runs before
// GoogleTest's main.

bytes read_file(const char *path) {
    bytes b;
    if (FILE *f = std::fopen(path, "rb")) {
        std::uint8_t buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
            b.insert(b.end(), buf, buf + n);
        }
        std::fclose(f);
    }
    return b;
}

const int resumed_in_child = [] {
    const char *path = std::getenv("KELVARIS_STREAM_RESUME");
    if (path == nullptr) {
        return 0;
    }
    const bytes in = read_file(path);
    if (in.size() < sizeof(kelvaris_verify_ctx) + CRYPTO_BYTES) {
        std::_Exit(2);
    }
    auto *ctx = static_cast<kelvaris_verify_ctx *>(std::malloc(sizeof(kelvaris_verify_ctx)));
    std::memcpy(ctx, in.data(), sizeof *ctx);
    const std::uint8_t *sig = in.data() + sizeof *ctx;
    const std::uint8_t *rest = sig + CRYPTO_BYTES;
    const std::size_t rest_len = in.size() - sizeof *ctx - CRYPTO_BYTES;
    const bool valid = kelvaris_verify_update(ctx, rest, rest_len) == 0 &&
                       kelvaris_verify_final(ctx, sig, CRYPTO_BYTES) == 0;
    std::free(ctx);
    std::_Exit(valid ? 0 : 1);
}();

constexpr int CANNOT_START = 1000;

// Runs this program on the saved bytes; its exit status, or CANNOT_START.
int resume_elsewhere(const kelvaris_verify_ctx &ctx, const bytes &sig, const bytes &rest) {
    char path[] = "/tmp/kelvaris-stream-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    bytes out(reinterpret_cast<const std::uint8_t *>(&ctx),
              reinterpret_cast<const std::uint8_t *>(&ctx) + sizeof ctx);
    out.insert(out.end(), sig.begin(), sig.end());
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    close(fd);
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        env_strings.emplace_back(*e);
    }
    env_strings.push_back(std::string("KELVARIS_STREAM_RESUME=") + path);
    std::vector<char *> env;
    for (std::string &s : env_strings) {
        env.push_back(s.data());
    }
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data());
    if (spawned == ENOEXEC) {
        // A program of another processor, run by an emulator the kernel
        // does not know: it cannot start itself again.
        unlink(path);
        return CANNOT_START;
    }
    EXPECT_EQ(spawned, 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    unlink(path);
    EXPECT_TRUE(WIFEXITED(status)) << "the resuming process ended with status " << status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return CANNOT_START;  // the same, reported by the child after the fork
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StreamContext, SavedBytesResumeInAnotherProcess) {
    ASSERT_EQ(resumed_in_child, 0);
    fixture f;
    const bytes rest(f.msg.begin() + fixture::cut, f.msg.end());
    const int resumed = resume_elsewhere(f.ctx, f.sig, rest);
    if (resumed == CANNOT_START) {
        GTEST_SKIP() << "this program cannot start itself again (ENOEXEC): under an emulator "
                        "the kernel does not run it";
    }
    EXPECT_EQ(resumed, 0);
    bytes changed = rest;
    changed[100] ^= 1;
    EXPECT_EQ(resume_elsewhere(f.ctx, f.sig, changed), 1);
    // And here, from a copy at another address, the same.
    auto copy = std::make_unique<kelvaris_verify_ctx>();
    std::memcpy(copy.get(), &f.ctx, sizeof f.ctx);
    EXPECT_EQ(kelvaris_verify_update(copy.get(), rest.data(), rest.size()), 0);
    EXPECT_EQ(kelvaris_verify_final(copy.get(), f.sig.data(), f.sig.size()), 0);
}

// A context in memory from malloc is aligned and works; one at an address
// that is not a multiple of KELVARIS_VERIFY_CTX_ALIGN is refused by every
// call, which writes nothing to it.
TEST(StreamContext, MisalignedContextIsRefused) {
    fixture f;
    const std::size_t size = sizeof(kelvaris_verify_ctx) + KELVARIS_VERIFY_CTX_ALIGN;
    std::unique_ptr<unsigned char, decltype(&std::free)> buf(
        static_cast<unsigned char *>(std::malloc(size)), &std::free);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(buf.get()) % KELVARIS_VERIFY_CTX_ALIGN, 0u);
    for (std::size_t offset = 0; offset < KELVARIS_VERIFY_CTX_ALIGN; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        unsigned char *at = buf.get() + offset;
        std::memset(buf.get(), 0xA5, size);
        auto *ctx = reinterpret_cast<kelvaris_verify_ctx *>(at);
        const int expected = offset == 0 ? 0 : -1;
        EXPECT_EQ(kelvaris_verify_init(ctx, f.sig.data(), f.sig.size(), f.kp.pk.data()), expected);
        EXPECT_EQ(kelvaris_verify_update(ctx, f.msg.data(), f.msg.size()), expected);
        EXPECT_EQ(kelvaris_verify_final(ctx, f.sig.data(), f.sig.size()), expected);
        if (offset != 0) {
            const bytes untouched(size, 0xA5);
            EXPECT_EQ(std::memcmp(buf.get(), untouched.data(), size), 0);
        }
    }
}

// Bytes no call of the library would leave: each is refused by update and
// by final, the backend id above all (every byte value that names no
// backend this CPU runs).
TEST(StreamContext, BytesItCannotContinueAreRefused) {
    fixture f;
    const bytes rest(f.msg.begin() + fixture::cut, f.msg.end());
    const auto refused = [&](const char *what, auto &&change) {
        for (int call = 0; call < 2; ++call) {
            fixture g;
            change(g.state());
            if (call == 0) {
                EXPECT_EQ(kelvaris_verify_update(&g.ctx, rest.data(), rest.size()), -1) << what;
            }
            EXPECT_EQ(kelvaris_verify_final(&g.ctx, g.sig.data(), g.sig.size()), -1) << what;
        }
    };
    int ids_refused = 0;
    for (int id = 0; id < 256; ++id) {
        kelvaris::haraka::backend b;
        if (kelvaris::haraka::backend_of_id(static_cast<std::uint8_t>(id), b)) {
            continue;
        }
        ++ids_refused;
        refused(("backend id " + std::to_string(id)).c_str(),
                [&](stream_state &st) { st.constants.be = static_cast<std::uint8_t>(id); });
    }
    EXPECT_GE(ids_refused, 256 - 5);
    refused("the sponge's count past the rate", [](stream_state &st) { st.sponge.state[64] = 32; });
    refused("the count far past the state", [](stream_state &st) { st.sponge.state[64] = 255; });
    refused("a usable flag of 2", [](stream_state &st) { st.usable = 2; });
    // The unchanged context still verifies.
    EXPECT_EQ(kelvaris_verify_update(&f.ctx, rest.data(), rest.size()), 0);
    EXPECT_EQ(kelvaris_verify_final(&f.ctx, f.sig.data(), f.sig.size()), 0);
}

}  // namespace
