// The two passes of the known-answer-test driver (PQCgenKAT_sign): the request
// pass writes PQCsignKAT_64.req from a fixed entropy input; the response pass
// reads a request file back and writes, per case, the key pair, the signed
// message and the check that opening it returns the message.
//
// The passes work on streams or paths given by the caller and write their
// messages to a caller-given stream (the program passes stdout), so they run
// on hand-made files too. Every write to a known-answer file is checked, and
// so is closing it, which writes what is still buffered: the first failure
// stops the pass with "ERROR: unable to write <name>: reason" and
// KAT_WRITE_ERROR. Internal to the driver.
#pragma once

#include <cstddef>
#include <cstdio>

namespace kelvaris::kat {

// Results of the driver; `main` returns them.
enum driver_status : int {
    KAT_SUCCESS = 0,
    KAT_FILE_OPEN_ERROR = -1,
    KAT_ALLOCATION_ERROR = -2,  // a case's buffers could not be allocated
    KAT_DATA_ERROR = -3,        // a marker is missing from the request file
    KAT_CRYPTO_FAILURE = -4,    // a signature operation failed or gave a wrong result
    KAT_WRITE_ERROR = -5,       // a write to a known-answer file, or its closing, failed
};

inline constexpr int REQUEST_COUNT = 100;
inline constexpr unsigned long long MESSAGE_STEP = 33;  // case k has 33 * (k + 1) bytes
inline constexpr const char* RESPONSE_ALG_NAME = "KELVARIS";

// What the response pass calls for each case. The program uses
// `default_backend` (the library's own functions and calloc); tests substitute
// entries to reach the failure paths.
struct sign_backend {
    int (*keypair)(unsigned char* pk, unsigned char* sk);
    int (*sign)(unsigned char* sm, unsigned long long* smlen, const unsigned char* m,
                unsigned long long mlen, const unsigned char* sk);
    int (*open)(unsigned char* m, unsigned long long* mlen, const unsigned char* sm,
                unsigned long long smlen, const unsigned char* pk);
    void* (*alloc)(std::size_t count, std::size_t size);  // zero-filled, like calloc
};
extern const sign_backend default_backend;

// Request pass: instantiates the generator with the fixed entropy input
// 0x00..0x2F and writes the REQUEST_COUNT records to `req`, which failure
// messages call `req_name`. Returns KAT_SUCCESS or KAT_WRITE_ERROR.
int write_requests(std::FILE* req, const char* req_name, std::FILE* messages);

// Response pass over an open request stream: writes the header and one record
// per case to `rsp` until `req` holds no further "count = " marker. Failure
// messages name `req_name` or `rsp_name` and go to `messages`. Returns a
// driver_status.
int write_responses(std::FILE* req, const char* req_name, std::FILE* rsp, const char* rsp_name,
                    std::FILE* messages, const sign_backend& backend = default_backend);

// Response pass that opens `req_name` for reading first (KAT_FILE_OPEN_ERROR
// with its message when it cannot).
int write_responses(const char* req_name, std::FILE* rsp, const char* rsp_name,
                    std::FILE* messages, const sign_backend& backend = default_backend);

// The whole driver: opens both files for writing, runs the request pass,
// closes the request file and runs the response pass on it, then closes the
// response file. Returns a driver_status.
int generate_kat_files(const char* req_name, const char* rsp_name, std::FILE* messages,
                       const sign_backend& backend = default_backend);

}  // namespace kelvaris::kat
