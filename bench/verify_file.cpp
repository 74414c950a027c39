// The time to verify a file's signature, for bench/run's streaming section.
//
//   kelvaris_verify_file memory|stream SIGNATURE PUBLIC_KEY FILE
//
// memory: reads FILE into memory whole (not timed), then times
//         crypto_sign_verify on it.
// stream: times reading FILE in 64 KiB pieces through kelvaris_verify_init,
//         _update and _final.
// SIGNATURE holds the 17088 signature bytes, PUBLIC_KEY the 32 key bytes.
// Prints "valid SECONDS" or "invalid SECONDS"; exits 0 for a valid
// signature, 1 for an invalid one, 2 for an unreadable file.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "sign/api.h"

namespace {

bool read_all(const char *path, std::vector<unsigned char> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 || (std::strcmp(argv[1], "memory") != 0 && std::strcmp(argv[1], "stream") != 0)) {
        std::fprintf(stderr, "usage: %s memory|stream SIGNATURE PUBLIC_KEY FILE\n", argv[0]);
        return 2;
    }
    std::vector<unsigned char> sig, pk;
    if (!read_all(argv[2], sig) || !read_all(argv[3], pk) || pk.size() != CRYPTO_PUBLICKEYBYTES) {
        std::fprintf(stderr, "%s: cannot read the signature or a 32-byte public key\n", argv[0]);
        return 2;
    }
    int status = -1;
    double t = 0;
    if (std::strcmp(argv[1], "memory") == 0) {
        std::vector<unsigned char> msg;
        if (!read_all(argv[4], msg)) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[4]);
            return 2;
        }
        const auto t0 = std::chrono::steady_clock::now();
        status = crypto_sign_verify(sig.data(), sig.size(), msg.data(), msg.size(), pk.data());
        t = seconds_since(t0);
    } else {
        std::FILE *f = std::fopen(argv[4], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[4]);
            return 2;
        }
        std::vector<unsigned char> piece(64 << 10);
        const auto t0 = std::chrono::steady_clock::now();
        kelvaris_verify_ctx ctx;
        kelvaris_verify_init(&ctx, sig.data(), sig.size(), pk.data());
        std::size_t n;
        while ((n = std::fread(piece.data(), 1, piece.size(), f)) > 0) {
            kelvaris_verify_update(&ctx, piece.data(), n);
        }
        status = kelvaris_verify_final(&ctx, sig.data(), sig.size());
        t = seconds_since(t0);
        std::fclose(f);
    }
    std::printf("%s %.4f\n", status == 0 ? "valid" : "invalid", t);
    return status == 0 ? 0 : 1;
}
