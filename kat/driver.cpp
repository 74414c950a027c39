// The request and response passes of the known-answer-test driver.
//
// Everything here goes through the library's exported interface (generator,
// stream helpers, signature functions), as the program links the shared
// library.
#include "kat/driver.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "kat/kat.h"
#include "common/rng.h"
#include "sign/api.h"

namespace kelvaris::kat {

namespace {

constexpr std::size_t ENTROPY_LEN = 48;
constexpr std::size_t SEED_LEN = 48;
constexpr std::size_t MAX_MESSAGE_LEN = MESSAGE_STEP * REQUEST_COUNT;

struct file_close {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_close>;

struct heap_free {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
};
using heap_bytes = std::unique_ptr<unsigned char[], heap_free>;

heap_bytes allocate(const sign_backend& backend, std::size_t size) {
    return heap_bytes(static_cast<unsigned char*>(backend.alloc(size, 1)));
}

}  // namespace

const sign_backend default_backend = {
    crypto_sign_keypair,
    crypto_sign,
    crypto_sign_open,
    [](std::size_t count, std::size_t size) -> void* { return std::calloc(count, size); },
};

void write_requests(std::FILE* req) {
    std::array<unsigned char, ENTROPY_LEN> entropy_input;
    std::iota(entropy_input.begin(), entropy_input.end(), static_cast<unsigned char>(0));
    randombytes_init(entropy_input.data(), nullptr, 256);

    std::array<unsigned char, SEED_LEN> seed;
    std::array<unsigned char, MAX_MESSAGE_LEN> msg;
    for (int i = 0; i < REQUEST_COUNT; ++i) {
        std::fprintf(req, "count = %d\n", i);
        randombytes(seed.data(), seed.size());
        fprintBstr(req, "seed = ", seed.data(), seed.size());
        const unsigned long long mlen = MESSAGE_STEP * static_cast<unsigned long long>(i + 1);
        std::fprintf(req, "mlen = %llu\n", mlen);
        randombytes(msg.data(), mlen);
        fprintBstr(req, "msg = ", msg.data(), mlen);
        std::fputs("pk =\nsk =\nsmlen =\nsm =\n\n", req);
    }
}

int write_responses(std::FILE* req, const char* req_name, std::FILE* rsp, std::FILE* messages,
                    const sign_backend& backend) {
    std::fprintf(rsp, "# %s\n\n", RESPONSE_ALG_NAME);

    std::array<unsigned char, SEED_LEN> seed;
    std::array<unsigned char, CRYPTO_PUBLICKEYBYTES> pk;
    std::array<unsigned char, CRYPTO_SECRETKEYBYTES> sk;
    while (FindMarker(req, "count = ")) {
        // A number that does not scan is taken as 0.
        int count = 0;
        if (std::fscanf(req, "%d", &count) != 1) count = 0;
        std::fprintf(rsp, "count = %d\n", count);

        if (!ReadHex(req, seed.data(), static_cast<int>(seed.size()), "seed = ")) {
            std::fprintf(messages, "ERROR: unable to read 'seed' from <%s>\n", req_name);
            return KAT_DATA_ERROR;
        }
        fprintBstr(rsp, "seed = ", seed.data(), seed.size());
        randombytes_init(seed.data(), nullptr, 256);

        if (!FindMarker(req, "mlen = ")) {
            std::fprintf(messages, "ERROR: unable to read 'mlen' from <%s>\n", req_name);
            return KAT_DATA_ERROR;
        }
        unsigned long long mlen = 0;
        if (std::fscanf(req, "%llu", &mlen) != 1) mlen = 0;
        // ReadHex takes an int length, so a longer message cannot be read; the
        // bound also keeps mlen + CRYPTO_BYTES from wrapping.
        if (mlen > static_cast<unsigned long long>(INT_MAX)) {
            std::fprintf(messages, "ERROR: unable to read 'mlen' from <%s>\n", req_name);
            return KAT_DATA_ERROR;
        }
        std::fprintf(rsp, "mlen = %llu\n", mlen);

        // An empty message still gets one byte: ReadHex stores a zero byte for it.
        const std::size_t sm_size = mlen + CRYPTO_BYTES;
        const heap_bytes m = allocate(backend, std::max<std::size_t>(mlen, 1));
        const heap_bytes m1 = allocate(backend, sm_size);
        const heap_bytes sm = allocate(backend, sm_size);
        if (!m || !m1 || !sm) {
            std::fprintf(messages, "ERROR: unable to allocate the buffers for case <%d> (mlen = %llu)\n",
                         count, mlen);
            return KAT_ALLOCATION_ERROR;
        }

        if (!ReadHex(req, m.get(), static_cast<int>(mlen), "msg = ")) {
            std::fprintf(messages, "ERROR: unable to read 'msg' from <%s>\n", req_name);
            return KAT_DATA_ERROR;
        }
        fprintBstr(rsp, "msg = ", m.get(), mlen);

        int ret = backend.keypair(pk.data(), sk.data());
        if (ret != 0) {
            std::fprintf(messages, "crypto_sign_keypair returned <%d>\n", ret);
            return KAT_CRYPTO_FAILURE;
        }
        fprintBstr(rsp, "pk = ", pk.data(), pk.size());
        fprintBstr(rsp, "sk = ", sk.data(), sk.size());

        unsigned long long smlen = 0;
        ret = backend.sign(sm.get(), &smlen, m.get(), mlen, sk.data());
        if (ret != 0) {
            std::fprintf(messages, "crypto_sign returned <%d>\n", ret);
            return KAT_CRYPTO_FAILURE;
        }
        std::fprintf(rsp, "smlen = %llu\n", smlen);
        fprintBstr(rsp, "sm = ", sm.get(), smlen);
        std::fputc('\n', rsp);

        unsigned long long mlen1 = 0;
        ret = backend.open(m1.get(), &mlen1, sm.get(), smlen, pk.data());
        if (ret != 0) {
            std::fprintf(messages, "crypto_sign_open returned <%d>\n", ret);
            return KAT_CRYPTO_FAILURE;
        }
        if (mlen1 != mlen) {
            std::fprintf(messages,
                         "crypto_sign_open returned bad 'mlen': Got <%llu>, expected <%llu>\n",
                         mlen1, mlen);
            return KAT_CRYPTO_FAILURE;
        }
        if (std::memcmp(m.get(), m1.get(), mlen) != 0) {
            std::fputs("crypto_sign_open returned bad 'm' value\n", messages);
            return KAT_CRYPTO_FAILURE;
        }
    }
    return KAT_SUCCESS;
}

int write_responses(const char* req_name, std::FILE* rsp, std::FILE* messages,
                    const sign_backend& backend) {
    const file_ptr req(std::fopen(req_name, "r"));
    if (!req) {
        std::fprintf(messages, "Couldn't open <%s> for read\n", req_name);
        return KAT_FILE_OPEN_ERROR;
    }
    return write_responses(req.get(), req_name, rsp, messages, backend);
}

int generate_kat_files(const char* req_name, const char* rsp_name, std::FILE* messages,
                       const sign_backend& backend) {
    file_ptr req(std::fopen(req_name, "w"));
    if (!req) {
        std::fprintf(messages, "Couldn't open <%s> for write\n", req_name);
        return KAT_FILE_OPEN_ERROR;
    }
    const file_ptr rsp(std::fopen(rsp_name, "w"));
    if (!rsp) {
        std::fprintf(messages, "Couldn't open <%s> for write\n", rsp_name);
        return KAT_FILE_OPEN_ERROR;
    }
    write_requests(req.get());
    req.reset();  // closed, so the response pass reads it complete
    return write_responses(req_name, rsp.get(), messages, backend);
}

}  // namespace kelvaris::kat
