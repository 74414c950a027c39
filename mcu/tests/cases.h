// The table of verification cases on which the microcontroller verifier
// must give the library's verdicts: good signatures, changed ones and
// malformed ones, of both the scheme and the signature files. The host test
// runs it on the verifier compiled for the host; mcu_cases writes it for the
// boards, whose programs print their verdicts for the test to compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvaris::mcu_test {

enum class kind : std::uint32_t {
    raw = 0,          // kelvaris_mcu_verify(sig, siglen, msg, msglen, pk)
    raw_stream = 1,   // init, update in `chunk`-byte pieces, final
    file = 2,         // kelvaris_mcu_verify_file(sig, ..., msg, ..., pk, ns)
    file_stream = 3,  // kelvaris_mcu_file_init, update in pieces, final
};

struct verification_case {
    std::string name;
    kind how = kind::raw;
    std::size_t chunk = 0;
    std::vector<std::uint8_t> sig;  // the signature, or the signature file
    std::vector<std::uint8_t> msg;  // the message, or the content
    std::vector<std::uint8_t> pk;   // 32 bytes
    std::string ns;                 // the namespace asked for (files)
    int expected = 0;               // the library's verdict, as the verifier's code
};

// Inputs made outside: the known-answer response file, and a firmware image
// signed by the command-line tool (binary form, namespace firmware) with
// its raw public key.
struct outside_inputs {
    std::optional<std::filesystem::path> kat_response;
    std::optional<std::filesystem::path> image, image_sig, image_key;
};

// Every case, each with the library's verdict.
std::vector<verification_case> build_cases(const outside_inputs &in);

// The cases the benchmark measures (bench/mcu_bench.py): eight signatures of
// a 33-byte message under eight keys (one-shot), and 64 KiB images under
// three keys: streamed in 4 KiB pieces as signatures of the scheme and as
// signature files, and whole (both kinds, one each). All valid.
std::vector<verification_case> build_bench_cases();

// The library's verdict on a case, in the verifier's codes (0 valid, -1 a
// scheme signature that does not hold, KELVARIS_MCU_* for files).
int library_verdict(const verification_case &c);

// The verifier's verdict (its host build).
int verifier_verdict(const verification_case &c);

// The table for the boards: little-endian fields, offsets from the start.
//   "KMCUCAS1", u32 count, u32 0, then per case ten u32: kind, chunk,
//   sig offset, sig length, msg offset, msg length, pk offset, ns offset,
//   ns length, 0; then the bytes (namespaces NUL-terminated).
std::vector<std::uint8_t> encode_table(const std::vector<verification_case> &cases);

}  // namespace kelvaris::mcu_test
