// Streams a file or standard input through a file signer or verifier of the
// key-file layer (files/files.hpp), as a program that signs releases would,
// and reports what it took: bench/run_file_signatures runs it beside
// `openssl dgst -sha512` on the same file.
//
//   kelvaris_file_stream sign   INPUT SIGNATURE   (writes the armor)
//   kelvaris_file_stream verify INPUT SIGNATURE
//
// INPUT "-" is standard input. The key is a fixed one (this is a
// measurement, not a tool). Reads go through one buffer of 256 KiB. The
// last line of standard output is
//   bytes N seconds S max_rss_kib R
// with the time from the first read to the verdict and the peak resident
// size of the process (VmHWM: getrusage's figure keeps the peak of the
// process that ran this program, from before exec).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <kelvaris/files.hpp>

namespace {

namespace files = kelvaris::files;

constexpr std::size_t chunk_size = 256 * 1024;

int usage() {
    std::fprintf(stderr, "usage: kelvaris_file_stream sign|verify INPUT|- SIGNATURE\n");
    return 2;
}

// Calls feed(span) with each chunk of the input; the count of bytes read.
template <typename Feed>
long long stream(const char *path, Feed &&feed) {
    const bool stdin_ = std::string_view(path) == "-";
    const int fd = stdin_ ? 0 : open(path, O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        std::exit(2);
    }
    std::vector<std::uint8_t> buffer(chunk_size);
    long long total = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
            std::exit(2);
        }
        if (n == 0) {
            break;
        }
        feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        total += n;
    }
    if (!stdin_) {
        close(fd);
    }
    return total;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        return usage();
    }
    const std::string_view mode = argv[1];
    std::array<std::uint8_t, kelvaris::seed_size> seed{};
    seed.fill(0x42);
    const kelvaris::key_pair kp = kelvaris::keypair_from_seed(seed);
    const auto start = std::chrono::steady_clock::now();
    long long total = 0;
    try {
        if (mode == "sign") {
            files::file_signer signer(kp.secret_key, "file", "bench");
            total = stream(argv[2], [&](auto part) { signer.update(part); });
            std::ofstream(argv[3], std::ios::binary) << files::to_armor(signer.finish());
        } else if (mode == "verify") {
            std::ifstream in(argv[3], std::ios::binary);
            const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()};
            files::file_verifier verifier(files::read_file_signature(file), kp.public_key, "file");
            total = stream(argv[2], [&](auto part) { verifier.update(part); });
            verifier.finish();
        } else {
            return usage();
        }
    } catch (const kelvaris::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak_kib = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak_kib = std::stol(line.substr(6));
        }
    }
    std::printf("bytes %lld seconds %.4f max_rss_kib %ld\n", total, seconds, peak_kib);
    return 0;
}
