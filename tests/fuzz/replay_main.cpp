// Replays fuzz inputs through a target without libFuzzer, with any compiler:
// each argument is an input file or a folder whose files are all run, in
// name order. A target reports a violated property by aborting, so reaching
// the end means every input passed. Running no input at all is an error,
// so that a missing corpus cannot pass for a clean one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", p.c_str());
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            for (const auto &entry : fs::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::fprintf(stderr, "no such input file or folder: %s\n", arg.c_str());
            return 2;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s <input file or folder>...: no input to run\n", argv[0]);
        return 2;
    }
    for (const fs::path &p : inputs) {
        const std::vector<std::uint8_t> data = read_file(p);
        std::fprintf(stderr, "running %s (%zu bytes)\n", p.c_str(), data.size());
        // A copy of exactly the input's size, as libFuzzer hands it over.
        const kelvaris_fuzz::exact_buffer exact(data);
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::printf("%zu inputs passed\n", inputs.size());
    return 0;
}
