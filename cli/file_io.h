// File access for the command-line tool: small files read whole, messages of
// any size mapped into memory, outputs that appear complete or not at all
// (several of them together or none), and checked writes to standard output
// and standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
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

// The file's name as shown in messages.
std::string display_name(const std::string &path);

// Sets up process-wide handling once, before any file work: SIGPIPE ignored
// (a closed pipe becomes an error message), cleanup of temporary files on
// SIGINT, SIGTERM and SIGHUP, and a message for a mapped file that shrinks.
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

// The bytes of a message file. A regular file is mapped read-only, so its
// size costs address space and page cache, not copies; a pipe, a device or a
// file that cannot be mapped or reports no size (as under /proc) is read to
// its end into memory.
class message_file {
public:
    explicit message_file(const std::string &path);
    ~message_file();
    message_file(const message_file &) = delete;
    message_file &operator=(const message_file &) = delete;

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    void *map_ = nullptr;
    std::size_t map_size_ = 0;
    std::vector<std::uint8_t> copy_;
    std::span<const std::uint8_t> bytes_;
};

// Whether `path` exists (as any kind of file, a dangling link included).
bool exists(const std::string &path);

// Throws failure unless an output may be written at `path`: nothing may be
// there, or, with `replace`, a regular file. Anything else (a symbolic link,
// a directory, a device, a FIFO, a socket) is never replaced, and a name
// ending in "/" is refused.
void check_output_target(const std::string &path, bool replace);

class pending_file;

// Moves `files` into place as one change: afterwards either all of them are
// under their names, or none is and every name holds what it held before.
// Each target is checked with check_output_target first. Without `replace`
// an existing file is never overwritten, not even one that appears during
// the run.
//
// How: SIGINT, SIGTERM and SIGHUP are held back while the files move, so an
// interruption waits for the outcome. Each existing file that is replaced,
// except the last one moved, is first kept under a backup name
// (".NAME.old-XXXXXX" beside it: a second hard link, or where the file system
// has none, the file itself moved aside), and that is synced to disk before
// the file is replaced. If a later step fails, the backups are moved back
// and the new files removed. Once all files are in place their directories
// are synced and only then are the backups removed.
//
// What is left after a failure that cannot be undone:
// - if the final directory sync fails, the new files stay in place (they
//   may not be on disk) and the backups are kept; the failure names them;
// - a process killed outright (SIGKILL, power loss) between two moves
//   leaves some names old and some new; the old contents of the replaced
//   ones remain under their backup names and the new files not yet moved
//   under their temporary names (".NAME.tmp-XXXXXX"), so nothing is lost.
void install_together(std::span<pending_file *const> files, bool replace);

// One file to be written in full before it appears under its name: the bytes
// go to a temporary file in the same directory, synced to disk, which is then
// moved into place. If the object is destroyed before it is installed, the
// temporary file is removed, so no partial file is ever left behind.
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
    void install(bool replace);

private:
    friend void install_together(std::span<pending_file *const> files, bool replace);

    // Moves the temporary file to its name (rename with `replace`, else a
    // hard link that never replaces anything).
    void place(bool replace);
    // Removes the file placed under its name, if it is still there.
    void unplace();

    std::string path_;
    std::string temp_path_;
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
