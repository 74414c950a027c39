// What the user sees: the one escaping rule for names and other text from
// outside, and checked writes to standard output and standard error.
#include "cli/display.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace kelvaris::cli {

namespace {


// Whether the user's locale (LC_ALL, LC_CTYPE, LANG) has UTF-8 text, so that
// characters outside ASCII may be shown as they are. Looked up without
// changing the process's locale.
bool utf8_locale() {
    static const bool utf8 = [] {
        const locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (loc == static_cast<locale_t>(nullptr)) {
            return false;
        }
        const char *codeset = ::nl_langinfo_l(CODESET, loc);
        const bool yes = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
        ::freelocale(loc);
        return yes;
    }();
    return utf8;
}

// Characters outside ASCII that are escaped even in a UTF-8 locale: they
// control the terminal, are invisible, look like a space, or reorder the
// text around them. Closed ranges, in order.
constexpr std::pair<char32_t, char32_t> ESCAPED_RANGES[] = {
    {0x0080, 0x00A0},    // C1 controls; no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x034F, 0x034F},    // combining grapheme joiner
    {0x0600, 0x0605},    // Arabic number signs (format)
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x115F, 0x1160},    // Hangul fillers
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero width characters, left-to-right and right-to-left marks
    {0x2028, 0x202F},    // line and paragraph separators, embeddings, overrides, narrow space
    {0x205F, 0x206F},    // medium space, word joiner, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0x3164, 0x3164},    // Hangul filler
    {0xE000, 0xF8FF},    // private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
    {0xFFA0, 0xFFA0},    // halfwidth Hangul filler
    {0xFFF9, 0xFFFB},    // interlinear annotation
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0xE0000, 0xE007F},  // tags
    {0xF0000, 0x10FFFF}, // private use planes
};

bool escaped_character(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) {
        return true;  // U+FFFE, U+FFFF and their copies in every plane: noncharacters
    }
    return std::any_of(std::begin(ESCAPED_RANGES), std::end(ESCAPED_RANGES),
                       [c](const auto &r) { return c >= r.first && c <= r.second; });
}

// The length of the valid UTF-8 sequence at the start of `s` (its character
// in `c`), or 0 if it is not one: a stray or missing continuation byte, an
// overlong form, a surrogate, or a value beyond U+10FFFF.
std::size_t utf8_sequence(std::string_view s, char32_t &c) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    char32_t least = 0;
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, least = 0x80, c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, least = 0x800, c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, least = 0x10000, c = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void append_hex(std::string &out, const char *prefix, unsigned long value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, value);
    out += buf;
}

// The escapes of escaped(): `utf8` shows the characters outside ASCII that
// are not escaped as they are, `backslashes` doubles each backslash.
std::string escape(std::string_view text, bool utf8, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = utf8_sequence(text, c);
        if (length == 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\\':
                out += backslashes ? "\\\\" : "\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_hex(out, "\\x", c, 2);
                } else {
                    out += static_cast<char>(c);
                }
            }
        } else if (utf8 && !escaped_character(c)) {
            out.append(text.substr(0, length));
        } else if (c <= 0xFFFF) {
            append_hex(out, "\\u", c, 4);
        } else {
            append_hex(out, "\\U", c, 8);
        }
        text.remove_prefix(length);
    }
    return out;
}

bool error_output_failed = false;

}  // namespace

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string &shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failure(shown + ": cannot write: " + error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

std::string wrapped_for_terminal(std::string_view text) {
    std::size_t width = 80;
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20 && size.ws_col < width) {
        width = size.ws_col;
    }
    // Characters, counted at their first bytes.
    const auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::string out;
    std::size_t used = 0;  // columns of the line being filled
    bool empty_line = true;
    const auto new_line = [&] {
        out.append("\n  ");
        used = 2;
        empty_line = true;
    };
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t space = std::min(text.find(' ', at), text.size());
        const std::string_view word = text.substr(at, space - at);
        at = space + 1;
        const std::size_t length =
            static_cast<std::size_t>(std::count_if(word.begin(), word.end(), starts_character));
        if (!empty_line && used + 1 + length > width) {
            new_line();
        }
        if (!empty_line) {
            out.push_back(' ');
            ++used;
        }
        for (const char c : word) {
            if (starts_character(c) && used >= width) {
                new_line();
            }
            out.push_back(c);
            used += starts_character(c) ? 1 : 0;
        }
        empty_line = false;
    }
    return out;
}

std::string error_text(int err) { return std::strerror(err); }

failure system_failure(const std::string &path, const std::string &doing, int err) {
    return failure(display_name(path) + ": " + doing + error_text(err));
}

std::string escaped(std::string_view text) { return escape(text, utf8_locale(), true); }

std::string escaped_as_utf8(std::string_view text) { return escape(text, true, true); }

std::string shown_text(std::string_view text) { return escape(text, utf8_locale(), false); }

std::string display_name(const std::string &path) {
    return is_standard_stream(path) ? "standard input" : escaped(path);
}

void write_standard_output(std::span<const std::uint8_t> bytes) {
    write_all(STDOUT_FILENO, bytes, "standard output");
}

void write_standard_output(std::string_view text) {
    write_standard_output(std::span(reinterpret_cast<const std::uint8_t *>(text.data()),
                                    text.size()));
}

void write_standard_error(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error_output_failed = true;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool standard_error_failed() { return error_output_failed; }

void close_standard_output() {
    // EBADF: standard output was closed from the start and nothing was
    // written (a write would have failed and been reported). EINTR: the
    // descriptor is closed all the same.
    if (::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
        throw failure("standard output: cannot write: " + error_text(errno));
    }
}

}  // namespace kelvaris::cli
