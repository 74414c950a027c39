// File access for the command-line tool: whole small files with a strict
// size, messages of any size mapped into memory, and outputs that appear
// complete or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <sys/types.h>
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

// The whole content of `path` (or standard input), which must be exactly
// `size` bytes. Otherwise throws failure naming the file, what it should be
// (`kind`, e.g. "public key") and what it is. At most `size` + 1 bytes are
// read.
std::vector<std::uint8_t> read_exact(const std::string &path, std::size_t size,
                                     const std::string &kind, mode_t *mode = nullptr);

// The bytes of a message file. A regular file is mapped read-only, so its
// size costs address space and page cache, not copies; a pipe or terminal is
// read into memory.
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

// One file to be written in full before it appears under its name: the bytes
// go to a temporary file in the same directory, which is then moved into
// place. If the object is destroyed before install(), the temporary file is
// removed, so no partial file is ever left behind.
class pending_file {
public:
    // `mode` is applied as given (0600 for secrets) for secret files, and
    // reduced by the umask otherwise.
    pending_file(std::string path, std::span<const std::uint8_t> bytes, mode_t mode,
                 bool secret);
    ~pending_file();
    pending_file(const pending_file &) = delete;
    pending_file &operator=(const pending_file &) = delete;

    // Moves the file into place. Without `replace`, an existing file of that
    // name is left alone and failure is thrown.
    void install(bool replace);

private:
    std::string path_;
    std::string temp_path_;
    int slot_ = -1;
};

// Writes all of `bytes` to standard output.
void write_standard_output(std::span<const std::uint8_t> bytes);

}  // namespace kelvaris::cli
