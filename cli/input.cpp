// Inputs: small files read whole, messages of any size streamed in pieces
// and checked for change, and the set of a command's inputs that no output
// may replace.
#include "cli/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace kelvaris::cli {

namespace {

descriptor open_input(const std::string &path) {
    if (is_standard_stream(path)) {
        return descriptor(STDIN_FILENO, false);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw system_failure(path, "cannot open: ", errno);
    }
    return descriptor(fd, true);
}

struct stat stat_input(const descriptor &fd, const std::string &path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw system_failure(path, "cannot read: ", errno);
    }
    if (S_ISDIR(st.st_mode)) {
        throw failure(display_name(path) + ": is a directory");
    }
    return st;
}

// Reads into `out` until it is full or the input ends; returns the count read.
std::size_t read_some(int fd, const std::string &path, std::uint8_t *out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw system_failure(path, "cannot read: ", errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::string article(const std::string &kind) {
    return (!kind.empty() && std::strchr("aeiou", kind[0]) != nullptr) ? "an " : "a ";
}

// What a file of `size` bytes looks like, for a size mismatch message.
std::string size_hint(std::size_t size) {
    switch (size) {
    case 0:
        return " (the file is empty)";
    case 32:
        return " (the size of a public key file)";
    case 64:
        return " (the size of a secret key file)";
    case 17088:
        return " (the size of a signature file)";
    default:
        return "";
    }
}

// The stat() of what `path` names now, if anything.
std::optional<struct stat> stat_of(const std::string &path) {
    struct stat st {};
    if (is_standard_stream(path) ? ::fstat(STDIN_FILENO, &st) != 0
                                 : ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return st;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void input_files::add(const std::string &path, const std::string &what) {
    if (const std::optional<struct stat> st = stat_of(path)) {
        add(path, what, *st);
    }
}

void input_files::add(const std::string &path, const std::string &what, const struct stat &st) {
    entries_.push_back({path, what, id_of(st)});
}

void input_files::refuse_if_input(const std::string &path, const struct stat &st) const {
    for (const entry &in : entries_) {
        if (in.id != id_of(st)) {
            continue;
        }
        const std::string same =
            in.path == path ? "" : "the same file as " + display_name(in.path) + ", ";
        throw failure(display_name(path) + ": is " + same + "an input (" + in.what +
                      "); no output replaces an input, not even with --force");
    }
}

small_file read_small_file(const std::string &path, std::size_t limit) {
    const descriptor fd = open_input(path);
    const struct stat st = stat_input(fd, path);
    small_file out;
    out.mode = st.st_mode;
    out.status = st;
    out.reported_size = S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0;
    // The size the file system reports is not trusted: read to the end.
    out.bytes.resize(limit + 1);
    const std::size_t got = read_some(fd.get(), path, out.bytes.data(), out.bytes.size());
    out.longer = got > limit;
    if (out.longer) {
        // Only `limit` bytes are kept; the one more read may be secret too.
        explicit_bzero(out.bytes.data() + limit, 1);
    }
    out.bytes.resize(out.longer ? limit : got);
    return out;
}

std::vector<std::uint8_t> read_exact(const std::string &path, std::size_t size,
                                     const std::string &kind, mode_t *mode) {
    small_file file = read_small_file(path, size);
    if (mode != nullptr) {
        *mode = file.mode;
    }
    if (!file.longer && file.bytes.size() == size) {
        return std::move(file.bytes);
    }
    // The bytes may be a secret key of another size.
    explicit_bzero(file.bytes.data(), file.bytes.size());
    std::string actual;
    if (!file.longer) {
        actual = std::to_string(file.bytes.size()) + size_hint(file.bytes.size());
    } else if (file.reported_size > size) {
        const auto reported = static_cast<std::size_t>(file.reported_size);
        actual = std::to_string(reported) + size_hint(reported);
    } else {
        actual = "more";
    }
    throw failure(display_name(path) + ": not " + article(kind) + "KELVARIS " + kind +
                  " file: " + article(kind) + kind + " file has " + std::to_string(size) +
                  " bytes, this one has " + actual);
}

file_snapshot::file_snapshot(const std::string &path, const struct stat &st)
    : path_(path), regular_(S_ISREG(st.st_mode)), before_(st) {}

std::string file_snapshot::change(int fd) const {
    if (!regular_) {
        return "";
    }
    if (!is_standard_stream(path_)) {
        struct stat named {};
        if (::stat(path_.c_str(), &named) != 0) {
            return "its name no longer leads to it: " + error_text(errno);
        }
        if (id_of(named) != id_of(before_)) {
            return "another file was put under its name";
        }
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return "it can no longer be examined: " + error_text(errno);
    }
    if (now.st_size != before_.st_size) {
        return "its size changed from " + std::to_string(before_.st_size) + " to " +
               std::to_string(now.st_size) + " bytes";
    }
    if (!same_time(now.st_mtim, before_.st_mtim)) {
        return "it was written to";
    }
    if (!same_time(now.st_ctim, before_.st_ctim)) {
        return "its status changed";
    }
    return "";
}

namespace {
constexpr int PIPE_CHUNK = 1 << 20;
}  // namespace

input_stream::input_stream(const std::string &path) : path_(path) {
    descriptor fd = open_input(path);
    status_ = stat_input(fd, path);
    snapshot_ = file_snapshot(path, status_);
    owned_ = fd.owned();
    fd_ = fd.release();
    if (S_ISREG(status_.st_mode)) {
        // Read once, front to back: the kernel may read ahead further and
        // drop what is behind.
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    } else if (S_ISFIFO(status_.st_mode)) {
        // A larger pipe lets the writer run ahead while a piece is hashed
        // (the kernel's memory, not this process's); where the system
        // allows less, the pipe stays as it is.
        (void)::fcntl(fd_, F_SETPIPE_SZ, PIPE_CHUNK);
    }
}

input_stream::input_stream(input_stream &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), owned_(other.owned_),
      status_(other.status_), snapshot_(other.snapshot_) {}

input_stream::~input_stream() { close(); }

void input_stream::close() {
    if (owned_ && fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

std::size_t input_stream::read(std::span<std::uint8_t> buffer) {
    for (;;) {
        if (fd_ < 0 || buffer.empty()) {
            return 0;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            throw system_failure(path_, "cannot read: ", errno);
        }
    }
}

void input_stream::check_unchanged(const std::string &consequence) const {
    const std::string what = snapshot_.change(fd_);
    if (!what.empty()) {
        throw failure(display_name(path_) + ": changed while it was being read (" + what + "); " +
                      consequence);
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelvaris::cli
