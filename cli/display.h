// What the user sees. Every name and every other text from outside that
// reaches a message goes through one escaping rule, escaped(); messages go
// to standard output and standard error through the checked writes below.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvaris::cli {

// An input or output problem, reported as "kelvaris: <message>" with exit
// status 2. The message names the file.
class failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "-" stands for standard input or output.
inline bool is_standard_stream(const std::string &path) { return path == "-"; }

// Text from outside (a file name, an argument, a label read from a file) as
// it may be shown on a terminal: printable ASCII as it is, and every byte or
// character that could move the cursor, change colours, hide or reorder text
// as an escape:
//   \\  a backslash;
//   \t \n \r, and \xHH for the other C0 controls, DEL and every byte that
//   is not part of valid UTF-8;
//   \uHHHH or \UHHHHHHHH for a character that is escaped: a C1 control, a
//   format character (bidirectional embeddings, overrides and isolates, zero
//   width characters, the byte order mark, the soft hyphen, tags, ...), a
//   space other than the ASCII space, a line or paragraph separator, a
//   private-use character, a noncharacter, and, unless the locale's
//   character set is UTF-8, every character outside ASCII.
// In a UTF-8 locale the other characters (letters, marks, digits,
// punctuation and symbols of every script) are shown as they are. The
// escapes are those of bash's $'...', which gives back the original bytes.
std::string escaped(std::string_view text);

// The file's name as shown in messages: escaped(), and "standard input" for
// "-".
std::string display_name(const std::string &path);

// escaped() as in a UTF-8 locale, whatever the locale is: for text that is
// kept rather than shown, such as a file name in a signed comment, which
// must not depend on the signer's locale. The result is valid UTF-8 without
// control characters.
std::string escaped_as_utf8(std::string_view text);

// A signer's text (a trusted comment) as shown in messages: escaped(), but
// with backslashes as they are, so that the escapes the text already holds
// (those of a file name that escaped_as_utf8() put there) read as the same
// name does in the message.
std::string shown_text(std::string_view text);

// A message as a terminal shows it best: broken at spaces into lines of at
// most 80 columns (or the terminal's width, if less), every line after the
// first indented by two spaces; a word longer than a line is cut. Columns
// are counted as characters.
std::string wrapped_for_terminal(std::string_view text);

// strerror(err).
std::string error_text(int err);
// "NAME: <doing><strerror(err)>", NAME shown as display_name() shows it.
failure system_failure(const std::string &path, const std::string &doing, int err);

// Writes all of `bytes` to `fd`, or throws failure ("`shown`: cannot
// write: ...").
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string &shown);

// Writes all of `bytes` to standard output, or throws failure.
void write_standard_output(std::span<const std::uint8_t> bytes);
void write_standard_output(std::string_view text);

// Writes `text` to standard error. A write that fails is remembered:
// standard_error_failed() then returns true, and the exit status becomes 2.
void write_standard_error(std::string_view text);
bool standard_error_failed();

// Closes standard output, which reports late write errors (a file system
// that writes back on close). Throws failure if that fails, unless standard
// output was closed from the start.
void close_standard_output();

}  // namespace kelvaris::cli
