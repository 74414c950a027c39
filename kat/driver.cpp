// The request and response passes of the known-answer-test driver.
//
// Everything here goes through the library's exported interface (generator,
// stream helpers, signature functions), as the program links the shared
// library.
#include "kat/driver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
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

// The error number of a failed stream operation; EIO when the C library set
// none.
int failure_errno() noexcept { return errno != 0 ? errno : EIO; }

int report_write_error(std::FILE* messages, const char* name, int error) {
    std::fprintf(messages, "ERROR: unable to write <%s>: %s\n", name, std::strerror(error));
    return KAT_WRITE_ERROR;
}

// A known-answer file being written. Each write reports whether it reached
// the stream: false when it failed, or when the stream's error indicator was
// already set (a buffered write that failed earlier). After a failure the
// error number is kept for the message.
class output {
public:
    output(std::FILE* f, const char* name) noexcept : f_(f), name_(name) {}

    [[nodiscard]] __attribute__((format(__printf__, 2, 3))) bool print(const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        errno = 0;
        const int r = std::vfprintf(f_, format, args);
        va_end(args);
        return checked(r >= 0);
    }
    [[nodiscard]] bool put(const char* s) {
        errno = 0;
        return checked(std::fputs(s, f_) != EOF);
    }
    // A labelled line of hexadecimal digits (fprintBstr).
    [[nodiscard]] bool hex(const char* label, const unsigned char* a, unsigned long long len) {
        errno = 0;
        fprintBstr(f_, label, a, len);
        return checked(true);
    }
    // Prints the message for the failed write and returns KAT_WRITE_ERROR.
    int report(std::FILE* messages) const { return report_write_error(messages, name_, error_); }

private:
    bool checked(bool call_succeeded) {
        if (call_succeeded && !std::ferror(f_)) return true;
        error_ = failure_errno();
        return false;
    }

    std::FILE* f_;
    const char* name_;
    int error_ = 0;
};

// Closes `f`, which writes what is still buffered; a failure of that write or
// of the close itself is reported as a write error of `name`.
int close_output(file_ptr& f, const char* name, std::FILE* messages) {
    errno = 0;
    if (std::fclose(f.release()) != 0) return report_write_error(messages, name, failure_errno());
    return KAT_SUCCESS;
}

}  // namespace

const sign_backend default_backend = {
    crypto_sign_keypair,
    crypto_sign,
    crypto_sign_open,
    [](std::size_t count, std::size_t size) -> void* { return std::calloc(count, size); },
};

int write_requests(std::FILE* req_stream, const char* req_name, std::FILE* messages) {
    std::array<unsigned char, ENTROPY_LEN> entropy_input;
    std::iota(entropy_input.begin(), entropy_input.end(), static_cast<unsigned char>(0));
    randombytes_init(entropy_input.data(), nullptr, 256);

    output req(req_stream, req_name);
    std::array<unsigned char, SEED_LEN> seed;
    std::array<unsigned char, MAX_MESSAGE_LEN> msg;
    for (int i = 0; i < REQUEST_COUNT; ++i) {
        if (!req.print("count = %d\n", i)) return req.report(messages);
        randombytes(seed.data(), seed.size());
        if (!req.hex("seed = ", seed.data(), seed.size())) return req.report(messages);
        const unsigned long long mlen = MESSAGE_STEP * static_cast<unsigned long long>(i + 1);
        if (!req.print("mlen = %llu\n", mlen)) return req.report(messages);
        randombytes(msg.data(), mlen);
        if (!req.hex("msg = ", msg.data(), mlen)) return req.report(messages);
        if (!req.put("pk =\nsk =\nsmlen =\nsm =\n\n")) return req.report(messages);
    }
    return KAT_SUCCESS;
}

int write_responses(std::FILE* req, const char* req_name, std::FILE* rsp_stream,
                    const char* rsp_name, std::FILE* messages, const sign_backend& backend) {
    output rsp(rsp_stream, rsp_name);
    if (!rsp.print("# %s\n\n", RESPONSE_ALG_NAME)) return rsp.report(messages);

    std::array<unsigned char, SEED_LEN> seed;
    std::array<unsigned char, CRYPTO_PUBLICKEYBYTES> pk;
    std::array<unsigned char, CRYPTO_SECRETKEYBYTES> sk;
    while (FindMarker(req, "count = ")) {
        // A number that does not scan is taken as 0.
        int count = 0;
        if (std::fscanf(req, "%d", &count) != 1) count = 0;
        if (!rsp.print("count = %d\n", count)) return rsp.report(messages);

        if (!ReadHex(req, seed.data(), static_cast<int>(seed.size()), "seed = ")) {
            std::fprintf(messages, "ERROR: unable to read 'seed' from <%s>\n", req_name);
            return KAT_DATA_ERROR;
        }
        if (!rsp.hex("seed = ", seed.data(), seed.size())) return rsp.report(messages);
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
        if (!rsp.print("mlen = %llu\n", mlen)) return rsp.report(messages);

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
        if (!rsp.hex("msg = ", m.get(), mlen)) return rsp.report(messages);

        int ret = backend.keypair(pk.data(), sk.data());
        if (ret != 0) {
            std::fprintf(messages, "crypto_sign_keypair returned <%d>\n", ret);
            return KAT_CRYPTO_FAILURE;
        }
        if (!rsp.hex("pk = ", pk.data(), pk.size())) return rsp.report(messages);
        if (!rsp.hex("sk = ", sk.data(), sk.size())) return rsp.report(messages);

        unsigned long long smlen = 0;
        ret = backend.sign(sm.get(), &smlen, m.get(), mlen, sk.data());
        if (ret != 0) {
            std::fprintf(messages, "crypto_sign returned <%d>\n", ret);
            return KAT_CRYPTO_FAILURE;
        }
        if (!rsp.print("smlen = %llu\n", smlen)) return rsp.report(messages);
        if (!rsp.hex("sm = ", sm.get(), smlen)) return rsp.report(messages);
        if (!rsp.put("\n")) return rsp.report(messages);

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

int write_responses(const char* req_name, std::FILE* rsp, const char* rsp_name,
                    std::FILE* messages, const sign_backend& backend) {
    const file_ptr req(std::fopen(req_name, "r"));
    if (!req) {
        std::fprintf(messages, "Couldn't open <%s> for read\n", req_name);
        return KAT_FILE_OPEN_ERROR;
    }
    return write_responses(req.get(), req_name, rsp, rsp_name, messages, backend);
}

int generate_kat_files(const char* req_name, const char* rsp_name, std::FILE* messages,
                       const sign_backend& backend) {
    file_ptr req(std::fopen(req_name, "w"));
    if (!req) {
        std::fprintf(messages, "Couldn't open <%s> for write\n", req_name);
        return KAT_FILE_OPEN_ERROR;
    }
    file_ptr rsp(std::fopen(rsp_name, "w"));
    if (!rsp) {
        std::fprintf(messages, "Couldn't open <%s> for write\n", rsp_name);
        return KAT_FILE_OPEN_ERROR;
    }
    int status = write_requests(req.get(), req_name, messages);
    if (status != KAT_SUCCESS) return status;
    // Closed, so the response pass reads it complete.
    status = close_output(req, req_name, messages);
    if (status != KAT_SUCCESS) return status;
    status = write_responses(req_name, rsp.get(), rsp_name, messages, backend);
    // After a failure the file is closed unchecked: one message is enough.
    if (status != KAT_SUCCESS) return status;
    return close_output(rsp, rsp_name, messages);
}

}  // namespace kelvaris::kat
