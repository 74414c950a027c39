// Fuzz target: the driver's stream helpers FindMarker and ReadHex.
//
// The input is a short list of operations and a stream (layout beside
// parse_step in fuzz_support.h). The stream is opened with fmemopen and the
// operations run on it one after another, as the driver runs them on a
// request file. Each operation is compared with a model computed from the
// stream bytes directly, starting where the stream actually stands:
//  - FindMarker finds the first occurrence of the marker's first 49
//    characters (the empty marker at once, reading nothing) and leaves the
//    stream just behind it; every byte value, 0x00 and 0xFF too, is an
//    ordinary character;
//  - ReadHex with length 0 stores one zero byte and reads nothing; otherwise
//    it zeroes the buffer, finds the marker and keeps the last 2 * length hex
//    digits of the first run of digits behind it, right-aligned, a line feed
//    before the first digit ending the read early.
// ReadHex writes into a guarded buffer of exactly its length (one byte for
// length 0), so a write past it is caught in any build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kat/kat.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kelvaris_fuzz;

constexpr std::size_t COMPARED_MARKER_LEN = 49;

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Position just behind the first occurrence of the marker at or after
// `from`, or nothing when the stream holds none.
std::optional<std::size_t> model_find(std::span<const std::uint8_t> stream, std::size_t from,
                                      const std::string &marker) {
    const std::size_t len = std::min(marker.size(), COMPARED_MARKER_LEN);
    if (len == 0) {
        return from;
    }
    const auto needle = text_bytes(marker).first(len);
    const auto hit = std::search(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end(),
                                 needle.begin(), needle.end());
    if (hit == stream.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(hit - stream.begin()) + len;
}

std::optional<std::uint8_t> hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

struct hex_model {
    int status;
    bytes value;
};

hex_model model_read_hex(std::span<const std::uint8_t> stream, std::size_t from, std::size_t length,
                         const std::string &marker) {
    hex_model out{1, bytes(length, 0)};
    const auto start = model_find(stream, from, marker);
    if (!start) {
        out.status = 0;
        return out;
    }
    std::vector<std::uint8_t> digits;
    for (std::size_t i = *start; i < stream.size(); ++i) {
        const auto v = hex_value(stream[i]);
        if (v) {
            digits.push_back(*v);
        } else if (!digits.empty() || stream[i] == '\n') {
            break;
        }
    }
    // Only the last 2 * length digits survive; they fill the buffer from its end.
    const std::size_t kept = std::min(digits.size(), 2 * length);
    for (std::size_t k = 0; k < kept; ++k) {
        const std::uint8_t d = digits[digits.size() - 1 - k];
        std::uint8_t &b = out.value[length - 1 - k / 2];
        b = static_cast<std::uint8_t>(b | (k % 2 == 0 ? d : d << 4));
    }
    return out;
}

std::size_t position(std::FILE *f) {
    const long p = std::ftell(f);
    require(p >= 0, "ftell failed on the memory stream");
    return static_cast<std::size_t>(p);
}

void check_find(std::FILE *f, std::span<const std::uint8_t> stream, const std::string &marker) {
    const std::size_t before = position(f);
    const auto expected = model_find(stream, before, marker);
    const int r = FindMarker(f, marker.c_str());
    require(r == (expected ? 1 : 0), "FindMarker gave a wrong result");
    if (expected) {
        require(position(f) == *expected, "FindMarker did not stop just behind the marker");
    }
}

void check_read_hex(std::FILE *f, std::span<const std::uint8_t> stream, const std::string &marker,
                    int length) {
    const std::size_t before = position(f);
    const std::size_t n = static_cast<std::size_t>(length);
    guarded_buffer buf(n == 0 ? 1 : n, 0xC7);
    const int r = ReadHex(f, buf.data(), length, marker.c_str());
    require(buf.guards_intact(), "ReadHex wrote outside its buffer");
    if (n == 0) {
        require(r == 1, "ReadHex of length 0 did not report success");
        require(buf.view()[0] == 0, "ReadHex of length 0 did not store a zero byte");
        require(position(f) == before, "ReadHex of length 0 read the stream");
        return;
    }
    const hex_model expected = model_read_hex(stream, before, n, marker);
    require(r == expected.status, "ReadHex gave a wrong result");
    require(equal(buf.view(), expected.value), "ReadHex stored wrong bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    input_reader in({data, size});
    struct step {
        bool read_hex;
        std::string marker;
        int length;
    };
    std::vector<step> steps(in.byte() % PARSE_MAX_STEPS + 1);
    for (step &s : steps) {
        s.read_hex = (in.byte() & 1) != 0;
        const auto marker = in.take(in.byte() % PARSE_MARKER_MOD);
        s.marker.assign(marker.begin(), marker.end());
        s.marker.resize(std::strlen(s.marker.c_str()));  // C text ends at a zero byte
        s.length = static_cast<int>(in.little_endian(2) % PARSE_LENGTH_MOD);
    }
    // fmemopen reads from a copy of the stream; the spare capacity gives an
    // empty stream a valid buffer pointer too.
    const auto rest = in.rest();
    bytes stream(rest.begin(), rest.end());
    stream.reserve(stream.size() + 1);
    file_ptr f(fmemopen(stream.data(), stream.size(), "r"));
    require(f != nullptr, "fmemopen failed");

    for (const step &s : steps) {
        if (s.read_hex) {
            check_read_hex(f.get(), stream, s.marker, s.length);
        } else {
            check_find(f.get(), stream, s.marker);
        }
    }
    return 0;
}
