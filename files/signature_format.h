// The fixed bytes of the file signature format, shared by its reader and
// writer and by the reader of raw signatures (which names a file signature
// given to it).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvaris::files::internal {

// The first bytes of a file signature and of the message it signs. 0x89 is
// not the tag of any structure that gets signed in DER (those start with a
// SEQUENCE, 0x30, or a SET, 0x31), and 0xFF is a length byte that BER and
// DER reserve: no ASN.1 decoder takes these bytes. Neither byte is text, so
// the message is never that of a text protocol either.
inline constexpr std::array<std::uint8_t, 14> MAGIC = {0x89, 0xFF, 'K', 'E', 'L', 'V', 'A',
                                                       'R',  'I',  'S', '-', 'S', 'I', 'G'};

inline bool starts_with_magic(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= MAGIC.size() && std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin());
}

// The line of armor text before the PEM block that holds the untrusted comment.
inline constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

}  // namespace kelvaris::files::internal
