#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelvaris::cli {

namespace {

std::string reason(int err) { return std::strerror(err); }

failure system_failure(const std::string &path, const std::string &doing, int err) {
    return failure(display_name(path) + ": " + doing + reason(err));
}

// An open file descriptor, closed on destruction unless it is standard input.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ > STDERR_FILENO) {
            ::close(fd_);
        }
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

descriptor open_input(const std::string &path) {
    if (is_standard_stream(path)) {
        return descriptor(STDIN_FILENO);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw system_failure(path, "cannot open: ", errno);
    }
    return descriptor(fd);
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
std::size_t read_some(const descriptor &fd, const std::string &path, std::uint8_t *out,
                      std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd.get(), out + done, size - done);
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

// Temporary files not yet moved into place, removed by the signal handler.
// Only async-signal-safe calls touch them there.
constexpr int TEMP_SLOTS = 4;
std::array<char[PATH_MAX], TEMP_SLOTS> temp_paths{};
volatile std::sig_atomic_t temp_used[TEMP_SLOTS] = {};

// The message file being mapped, for the SIGBUS message.
char mapped_name[PATH_MAX] = {};

int claim_slot(const std::string &path) {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] == 0) {
            std::snprintf(temp_paths[i], sizeof temp_paths[i], "%s", path.c_str());
            temp_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void release_slot(int slot) {
    if (slot >= 0) {
        temp_used[slot] = 0;
    }
}

void write_raw(int fd, const char *s) {
    const std::size_t len = std::strlen(s);
    if (::write(fd, s, len) < 0) {
        // Nothing more can be done from a signal handler.
    }
}

extern "C" void remove_temporaries_and_die(int sig) {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] != 0) {
            ::unlink(temp_paths[i]);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void mapped_file_shrank(int) {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] != 0) {
            ::unlink(temp_paths[i]);
        }
    }
    write_raw(STDERR_FILENO, "kelvaris: ");
    write_raw(STDERR_FILENO, mapped_name[0] != '\0' ? mapped_name : "input");
    write_raw(STDERR_FILENO, ": the file became shorter while it was being read\n");
    ::_exit(2);
}

// Writes all of `bytes`; `shown` names the file in an error message.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string &shown) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw failure(shown + ": cannot write: " + reason(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
}

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

std::string display_name(const std::string &path) {
    return is_standard_stream(path) ? "standard input" : path;
}

void install_signal_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, remove_temporaries_and_die);
    }
    std::signal(SIGBUS, mapped_file_shrank);
}

std::vector<std::uint8_t> read_exact(const std::string &path, std::size_t size,
                                     const std::string &kind, mode_t *mode) {
    const descriptor fd = open_input(path);
    const struct stat st = stat_input(fd, path);
    if (mode != nullptr) {
        *mode = st.st_mode;
    }
    const std::string expected = "not " + article(kind) + "KELVARIS " + kind + " file: " +
                                 article(kind) + kind + " file has " + std::to_string(size) +
                                 " bytes, this one has ";
    if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) != size) {
        const auto actual = static_cast<std::size_t>(st.st_size);
        throw failure(display_name(path) + ": " + expected + std::to_string(actual) +
                      size_hint(actual));
    }
    std::vector<std::uint8_t> bytes(size + 1);
    const std::size_t got = read_some(fd, path, bytes.data(), bytes.size());
    if (got != size) {
        throw failure(display_name(path) + ": " + expected +
                      (got > size ? "more" : std::to_string(got) + size_hint(got)));
    }
    bytes.resize(size);
    return bytes;
}

message_file::message_file(const std::string &path) {
    descriptor fd = open_input(path);
    const struct stat st = stat_input(fd, path);
    std::snprintf(mapped_name, sizeof mapped_name, "%s", display_name(path).c_str());

    if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::size_t>(st.st_size);
        if (size == 0) {
            return;
        }
        void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (map == MAP_FAILED) {
            throw system_failure(path, "cannot map into memory: ", errno);
        }
        // The message is read front to back, twice; pages behind the reader
        // may be dropped.
        ::madvise(map, size, MADV_SEQUENTIAL);
        map_ = map;
        map_size_ = size;
        bytes_ = {static_cast<const std::uint8_t *>(map), size};
        return;
    }

    // A pipe or device has no size to map: collect it.
    constexpr std::size_t CHUNK = std::size_t{1} << 16;
    std::size_t used = 0;
    for (;;) {
        copy_.resize(used + CHUNK);
        const std::size_t got = read_some(fd, path, copy_.data() + used, CHUNK);
        used += got;
        if (got < CHUNK) {
            break;
        }
    }
    copy_.resize(used);
    bytes_ = copy_;
}

message_file::~message_file() {
    if (map_ != nullptr) {
        ::munmap(map_, map_size_);
    }
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

pending_file::pending_file(std::string path, std::span<const std::uint8_t> bytes, mode_t mode,
                           bool secret)
    : path_(std::move(path)) {
    // The temporary file lives beside the target, so that moving it into place
    // is a rename within one file system.
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string temp = dir + "." + base + ".tmp-XXXXXX";

    // mkstemp creates the file with mode 0600, so a secret is never readable
    // by others, not even for a moment.
    const int raw_fd = ::mkstemp(temp.data());
    if (raw_fd < 0) {
        throw system_failure(path_, "cannot create: ", errno);
    }
    temp_path_ = temp;
    slot_ = claim_slot(temp_path_);
    descriptor fd(raw_fd);

    const mode_t final_mode = secret ? mode : (mode & ~current_umask());
    try {
        if (::fchmod(fd.get(), final_mode) != 0) {
            throw system_failure(path_, "cannot set permissions: ", errno);
        }
        write_all(fd.get(), bytes, path_);
        if (::fsync(fd.get()) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
        if (::close(fd.release()) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
    } catch (...) {
        ::unlink(temp_path_.c_str());
        release_slot(slot_);
        throw;
    }
}

pending_file::~pending_file() {
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
    }
    release_slot(slot_);
}

void pending_file::install(bool replace) {
    if (replace) {
        if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
    } else {
        // A hard link never replaces an existing name, so a file that
        // appeared after the first check is still not overwritten.
        if (::link(temp_path_.c_str(), path_.c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                throw failure(path_ + ": already exists; use --force to replace it");
            }
            if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) {
                throw system_failure(path_, "cannot write: ", err);
            }
            // No hard links on this file system: check, then rename.
            if (exists(path_)) {
                throw failure(path_ + ": already exists; use --force to replace it");
            }
            if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
                throw system_failure(path_, "cannot write: ", errno);
            }
        } else {
            ::unlink(temp_path_.c_str());
        }
    }
    temp_path_.clear();
    release_slot(slot_);
    slot_ = -1;
}

void write_standard_output(std::span<const std::uint8_t> bytes) {
    write_all(STDOUT_FILENO, bytes, "standard output");
}

}  // namespace kelvaris::cli
