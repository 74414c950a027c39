// Stream helpers of the known-answer-test driver: labelled hexadecimal lines
// out, markers and hexadecimal digits back in.
#include "kat/kat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr std::string_view HEX_DIGITS = "0123456789ABCDEF";

// The longest marker compared; longer markers match on this prefix.
constexpr std::size_t MAX_MARKER_LEN = 49;

// The value of a character for which isxdigit holds.
constexpr unsigned char hex_value(int c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return static_cast<unsigned char>(c - 'A' + 10);
}

// Shifts `buf`, read as one big-endian number, four bits to the left and puts
// `digit` into the freed low four bits; the top four bits drop out.
void shift_in_digit(std::span<unsigned char> buf, unsigned char digit) noexcept {
    for (std::size_t i = 0; i + 1 < buf.size(); ++i)
        buf[i] = static_cast<unsigned char>((buf[i] << 4) | (buf[i + 1] >> 4));
    buf.back() = static_cast<unsigned char>((buf.back() << 4) | digit);
}

}  // namespace

extern "C" {

char AlgName[12] = "My Alg Name";

void fprintBstr(FILE* fp, const char* s, const unsigned char* a, unsigned long long l) {
    std::fputs(s, fp);
    if (l == 0) {
        std::fputs("00", fp);
    } else {
        // Formatted in chunks: one "%02X" per byte, without a call per byte.
        std::array<char, 2 * 512> chunk;
        const std::span<const unsigned char> bytes(a, static_cast<std::size_t>(l));
        for (std::size_t pos = 0; pos < bytes.size(); pos += chunk.size() / 2) {
            const auto part = bytes.subspan(pos, std::min(chunk.size() / 2, bytes.size() - pos));
            std::size_t n = 0;
            for (const unsigned char b : part) {
                chunk[n++] = HEX_DIGITS[b >> 4];
                chunk[n++] = HEX_DIGITS[b & 0x0F];
            }
            std::fwrite(chunk.data(), 1, n, fp);
        }
    }
    std::fputc('\n', fp);
}

int FindMarker(FILE* infile, const char* marker) {
    // A sliding window over the stream, as long as the compared marker prefix.
    const std::string_view want(marker, std::min(std::strlen(marker), MAX_MARKER_LEN));
    std::array<char, MAX_MARKER_LEN> window;
    const std::span<char> win(window.data(), want.size());

    for (char& slot : win) {
        const int c = std::fgetc(infile);
        if (c == EOF) return 0;
        slot = static_cast<char>(c);
    }
    while (std::string_view(win.data(), win.size()) != want) {
        std::copy(win.begin() + 1, win.end(), win.begin());
        const int c = std::fgetc(infile);
        if (c == EOF) return 0;
        win.back() = static_cast<char>(c);
    }
    return 1;
}

int ReadHex(FILE* infile, unsigned char* a, int Length, const char* str) {
    if (Length == 0) {
        a[0] = 0x00;
        return 1;
    }
    if (Length < 0) return 0;  // no buffer to read into

    const std::span<unsigned char> buf(a, static_cast<std::size_t>(Length));
    std::fill(buf.begin(), buf.end(), 0);
    if (FindMarker(infile, str) == 0) return 0;

    bool started = false;
    for (int c; (c = std::fgetc(infile)) != EOF;) {
        if (!std::isxdigit(c)) {
            // Ahead of the digits only a line feed ends the value.
            if (started || c == '\n') break;
            continue;
        }
        started = true;
        shift_in_digit(buf, hex_value(c));
    }
    return 1;
}

}  // extern "C"
