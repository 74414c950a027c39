// File access for the command-line tool: names shown safely, small files
// read whole, messages of any size streamed in pieces and checked for change,
// outputs that appear complete or not at all (several of them together or
// none), never in place of an input, with the leftovers of interrupted runs
// found and removed, and checked writes to standard output and standard
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <vector>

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

// Which file a name or descriptor leads to.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id &) const = default;
};
inline file_id id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// The files a command reads. No output may be one of them, whatever name
// (hard link, symbolic link, another path) leads to it, with --force or
// without.
class input_files {
public:
    // `what` says what the file is to the command ("the secret key").
    // Remembers the file `path` names now ("-": standard input), if there is
    // one; a missing file is left for opening it to report.
    void add(const std::string &path, const std::string &what);
    // The same for a file already opened, from its fstat().
    void add(const std::string &path, const std::string &what, const struct stat &st);

    // Throws failure if `st`, the file an output `path` would replace, is
    // one of the inputs.
    void refuse_if_input(const std::string &path, const struct stat &st) const;

private:
    struct entry {
        std::string path;
        std::string what;
        file_id id;
    };
    std::vector<entry> entries_;
};

// Sets up process-wide handling once, before any file work: SIGPIPE ignored
// (a closed pipe becomes an error message), cleanup of temporary files on
// SIGINT, SIGTERM and SIGHUP.
void install_signal_handlers();

// While a passphrase is read with echo off: the terminal's settings, which
// the handler of SIGINT, SIGTERM and SIGHUP restores before the process ends.
// Released (null) once the settings are restored.
void hold_terminal_settings(int fd, const struct termios *settings);

// A small input file read whole, to its end, whatever size the file system
// reports for it (files under /proc report 0, files under /sys 4096).
struct small_file {
    std::vector<std::uint8_t> bytes;  // at most `limit` bytes
    bool longer = false;              // the file has more than `limit` bytes
    std::uintmax_t reported_size = 0; // st_size of a regular file, else 0
    mode_t mode = 0;
    struct stat status {};            // fstat() of the opened file
};

// Reads `path` (or standard input) to its end, keeping at most `limit` bytes;
// at most `limit` + 1 bytes are read. Throws failure naming the file if it
// cannot be opened or read, or is a directory.
small_file read_small_file(const std::string &path, std::size_t limit);

// The whole content of `path` (or standard input), which must be exactly
// `size` bytes. Otherwise throws failure naming the file, what it should be
// (`kind`, e.g. "public key") and what it is.
std::vector<std::uint8_t> read_exact(const std::string &path, std::size_t size,
                                     const std::string &kind, mode_t *mode = nullptr);

// What a regular input file was when it was opened: its device and inode,
// size, modification and status change times. A file that is written to,
// grows, shrinks or is replaced under its name while it is read differs in
// one of them afterwards. (A change within the file system's timestamp
// granularity that keeps the size is seen only on file systems with fine
// timestamps, as Linux gives ext4, XFS, btrfs and tmpfs.)
class file_snapshot {
public:
    file_snapshot() = default;
    // `path` ("-": standard input) and the fstat() of its open descriptor.
    file_snapshot(const std::string &path, const struct stat &st);

    // What changed since the snapshot, as "its size changed from 10 to 12
    // bytes", or empty when nothing did. `fd` is the descriptor read from;
    // for a named file, the name must still lead to the same file. Pipes
    // and devices have nothing to compare: they never change.
    std::string change(int fd) const;

private:
    std::string path_;
    bool regular_ = false;
    struct stat before_ {};
};

// A file read once from front to back, in pieces, so that its size costs no
// memory: a regular file, a pipe, a device, standard input ("-"). It is
// opened by the constructor, which throws failure naming the file if it
// cannot be opened or is a directory.
class input_stream {
public:
    explicit input_stream(const std::string &path);
    ~input_stream();
    input_stream(input_stream &&other) noexcept;
    input_stream &operator=(input_stream &&other) = delete;
    input_stream(const input_stream &) = delete;
    input_stream &operator=(const input_stream &) = delete;

    const std::string &path() const { return path_; }
    // fstat() of the file as it was opened.
    const struct stat &status() const { return status_; }

    // Reads what the input has ready, up to the buffer's size (one read()
    // call, repeated only when interrupted); returns the count of bytes read,
    // 0 at the end. Throws failure naming the file if reading fails.
    std::size_t read(std::span<std::uint8_t> buffer);

    // Throws failure naming the file if it changed since it was opened
    // (file_snapshot), so that what was read may not be what the file
    // holds: "FILE: changed while it was being read (...); `consequence`".
    void check_unchanged(const std::string &consequence) const;

    // Closes the file (done by the destructor otherwise).
    void close();

private:
    std::string path_;
    int fd_ = -1;
    bool owned_ = false;
    struct stat status_ {};
    file_snapshot snapshot_;
};

// Whether `path` exists (as any kind of file, a dangling link included).
bool exists(const std::string &path);

// Throws failure unless an output may be written at `path`:
//  - nothing may be there, or, with `replace`, a regular file; anything else
//    (a symbolic link, a directory, a device, a FIFO, a socket) is never
//    replaced, and a name ending in "/" is refused;
//  - the file there may not be one of `inputs`;
//  - its directory must exist and be writable.
void check_output_target(const std::string &path, bool replace, const input_files &inputs);

// Throws failure unless standard output may take the command's output:
// binary bytes (`binary`) never go to a terminal (`hint` says what to give
// instead), and standard output may not be one of `inputs` (as with
// "kelvaris pubkey -k k.key >> k.key").
void check_standard_output(bool binary, const std::string &hint, const input_files &inputs);

// The files that interrupted runs (of this version or an earlier one) left
// beside `path`: ".NAME.tmp-XXXXXX" (a file being written) and
// ".NAME.old-XXXXXX" (the previous file, kept while it was replaced), where
// NAME is the last part of `path`. Files that a running kelvaris still uses
// (it holds a lock on them) are not listed.
std::vector<std::string> leftovers(const std::string &path);

// Warns on standard error of each leftover beside the secret key `path`:
// it may hold a copy of a secret key.
void warn_of_leftovers(const std::string &path);

class pending_file;

// Moves `files` into place as one change: afterwards either all of them are
// under their names, or none is and every name holds what it held before.
// Each target is checked with check_output_target first (against `inputs`).
// Without `replace` an existing file is never overwritten, not even one that
// appears during the run.
//
// How: SIGINT, SIGTERM and SIGHUP are held back while the files move, so an
// interruption waits for the outcome. Each existing file that is replaced,
// except the last one moved, is first kept under a backup name
// (".NAME.old-XXXXXX" beside it: a second hard link, or where the file system
// has none, the file itself moved aside), and that is synced to disk before
// the file is replaced. If a later step fails, the backups are moved back
// and the new files removed. Once all files are in place their directories
// are synced and only then are the backups removed. Last, the leftovers of
// interrupted runs beside each target are removed, each named on standard
// error.
//
// What is left after a failure that cannot be undone:
// - if the final directory sync fails, the new files stay in place (they
//   may not be on disk) and the backups are kept; the failure names them;
// - a process killed outright (SIGKILL, power loss) between two moves
//   leaves some names old and some new; the old contents of the replaced
//   ones remain under their backup names, and a new file being moved under
//   its temporary name (".NAME.tmp-XXXXXX"), so nothing is lost. The next
//   run that writes NAME removes them.
void install_together(std::span<pending_file *const> files, bool replace,
                      const input_files &inputs);

// One file to be written in full before it appears under its name. Where
// the file system allows (O_TMPFILE), the bytes go to a file without a name
// in the target's directory, synced to disk, which gets its name only when
// it is installed: a process killed before then leaves nothing. Elsewhere
// they go to a temporary file ".NAME.tmp-XXXXXX" beside the target, created
// with signals held back so that it is removed if the process is
// interrupted (SIGINT, SIGTERM, SIGHUP) and by the next run that writes
// NAME if it is killed outright. If the object is destroyed before it is
// installed, the file is removed.
class pending_file {
public:
    // `mode` is applied as given (0600 for secrets) for secret files, and
    // reduced by the umask otherwise.
    pending_file(std::string path, std::span<const std::uint8_t> bytes, mode_t mode,
                 bool secret);
    ~pending_file();
    pending_file(const pending_file &) = delete;
    pending_file &operator=(const pending_file &) = delete;

    const std::string &path() const { return path_; }

    // install_together() for this file alone.
    void install(bool replace, const input_files &inputs);

private:
    friend void install_together(std::span<pending_file *const> files, bool replace,
                                 const input_files &inputs);

    // Gives the file its name (a rename over it with `replace`, else a hard
    // link that never replaces anything).
    void place(bool replace);
    // Removes the file placed under its name, if it is still there.
    void unplace();

    std::string path_;
    int fd_ = -1;           // open until installed, locked against cleanup
    bool unnamed_ = false;  // an O_TMPFILE file, linked in by place()
    std::string temp_path_; // the temporary name, while there is one
    int slot_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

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
