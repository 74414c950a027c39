// Inputs: small files read whole, messages of any size streamed in pieces
// and checked for change, and the files a command reads, which no output
// may replace.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/display.h"

namespace kelvaris::cli {

// An open file descriptor, closed on destruction unless it was borrowed
// (standard input).
class descriptor {
public:
    descriptor(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~descriptor() {
        if (owned_ && fd_ >= 0) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }
    bool owned() const { return owned_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
    bool owned_;
};

// Which file a name or descriptor leads to.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const file_id &) const = default;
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

}  // namespace kelvaris::cli
