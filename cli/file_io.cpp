#include "cli/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace kelvaris::cli {

namespace {

std::string reason(int err) { return std::strerror(err); }

failure system_failure(const std::string &path, const std::string &doing, int err) {
    return failure(display_name(path) + ": " + doing + reason(err));
}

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
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
    bool owned_;
};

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

// A terminal whose echo is off, and its settings to restore.
volatile std::sig_atomic_t held_terminal_fd = -1;
struct termios held_terminal_settings {};

void restore_terminal() {
    const int fd = held_terminal_fd;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSAFLUSH, &held_terminal_settings);
        // The line typed so far stays on the screen without its newline.
        if (::write(fd, "\n", 1) < 0) {
            // Nothing more can be done from a signal handler.
        }
    }
}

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
    restore_terminal();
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

// The directory part of `path` ("dir/" for "dir/name", "" for "name") and the
// name in it.
std::pair<std::string, std::string> split_path(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The directory holding `path`, as a name that can be opened.
std::string directory_of(const std::string &path) {
    const std::string dir = split_path(path).first;
    return dir.empty() ? "." : dir;
}

// Makes the names in `dir` (renames, links, removals) durable.
void sync_directory(const std::string &dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throw system_failure(dir, "cannot sync the directory: ", errno);
    }
    const descriptor owner(fd, true);
    // Some file systems cannot sync a directory at all (EINVAL); there the
    // rename is as durable as it gets.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        throw system_failure(dir, "cannot sync the directory: ", errno);
    }
}

// What a file of this type is called in a message.
std::string type_name(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "of an unknown type";
}

bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// SIGINT, SIGTERM and SIGHUP held back for the object's lifetime; one that
// arrives meanwhile is delivered when it ends.
class held_signals {
public:
    held_signals() {
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set, sig);
        }
        ::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~held_signals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    held_signals(const held_signals &) = delete;
    held_signals &operator=(const held_signals &) = delete;

private:
    sigset_t old_{};
};

// The previous content of a file about to be replaced, kept under a backup
// name beside it: a second hard link (the file stays under its name), or,
// where the file system has no hard links, the file itself moved aside.
struct backup {
    std::string path;
    bool linked = false;
};

backup keep_backup(const std::string &target) {
    const auto [dir, base] = split_path(target);
    std::string name = dir + "." + base + ".old-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        throw system_failure(target, "cannot keep the old file: ", errno);
    }
    ::close(fd);
    // mkstemp chose a free name; the link takes it over.
    ::unlink(name.c_str());
    if (::link(target.c_str(), name.c_str()) == 0) {
        return {name, true};
    }
    int err = errno;
    if (link_unsupported(err)) {
        if (::rename(target.c_str(), name.c_str()) == 0) {
            return {name, false};
        }
        err = errno;
    }
    throw system_failure(target, "cannot keep the old file: ", err);
}

}  // namespace

std::string display_name(const std::string &path) {
    return is_standard_stream(path) ? "standard input" : path;
}

void hold_terminal_settings(int fd, const struct termios *settings) {
    held_terminal_fd = -1;
    if (settings != nullptr) {
        held_terminal_settings = *settings;
        held_terminal_fd = fd;
    }
}

void install_signal_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, remove_temporaries_and_die);
    }
    std::signal(SIGBUS, mapped_file_shrank);
}

small_file read_small_file(const std::string &path, std::size_t limit) {
    const descriptor fd = open_input(path);
    const struct stat st = stat_input(fd, path);
    small_file out;
    out.mode = st.st_mode;
    out.reported_size = S_ISREG(st.st_mode) ? static_cast<std::uintmax_t>(st.st_size) : 0;
    // The size the file system reports is not trusted: read to the end.
    out.bytes.resize(limit + 1);
    const std::size_t got = read_some(fd, path, out.bytes.data(), out.bytes.size());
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

message_file::message_file(const std::string &path) {
    descriptor fd = open_input(path);
    const struct stat st = stat_input(fd, path);
    std::snprintf(mapped_name, sizeof mapped_name, "%s", display_name(path).c_str());

    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::size_t>(st.st_size);
        void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (map != MAP_FAILED) {
            // The message is read front to back, twice; pages behind the
            // reader may be dropped.
            ::madvise(map, size, MADV_SEQUENTIAL);
            map_ = map;
            map_size_ = size;
            bytes_ = {static_cast<const std::uint8_t *>(map), size};
            return;
        }
        // Files that cannot be mapped (those under /sys) are read instead.
        if (errno != ENODEV && errno != EINVAL && errno != EOPNOTSUPP) {
            throw system_failure(path, "cannot map into memory: ", errno);
        }
    }

    // A pipe or device has no size to map, and a file under /proc reports
    // none: collect it to its end.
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

void check_output_target(const std::string &path, bool replace) {
    if (!path.empty() && path.back() == '/') {
        throw failure(path + ": names a directory, not a file");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing there (or nothing reachable: creating the file will tell).
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        throw failure(path + ": is " + type_name(st.st_mode) +
                      ", not a regular file: it is not replaced, not even with --force");
    }
    if (!replace) {
        throw failure(path + ": already exists; use --force to replace it");
    }
}

pending_file::pending_file(std::string path, std::span<const std::uint8_t> bytes, mode_t mode,
                           bool secret)
    : path_(std::move(path)) {
    // The temporary file lives beside the target, so that moving it into place
    // is a rename within one file system.
    const auto [dir, base] = split_path(path_);
    std::string temp = dir + "." + base + ".tmp-XXXXXX";

    // mkstemp creates the file with mode 0600, so a secret is never readable
    // by others, not even for a moment.
    const int raw_fd = ::mkstemp(temp.data());
    if (raw_fd < 0) {
        throw system_failure(path_, "cannot create: ", errno);
    }
    temp_path_ = temp;
    slot_ = claim_slot(temp_path_);
    descriptor fd(raw_fd, true);

    const mode_t final_mode = secret ? mode : (mode & ~current_umask());
    try {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            throw system_failure(path_, "cannot create: ", errno);
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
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

void pending_file::place(bool replace) {
    if (replace) {
        if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
    } else if (::link(temp_path_.c_str(), path_.c_str()) == 0) {
        // A hard link never replaces an existing name, so a file that
        // appeared after the first check is still not overwritten.
        ::unlink(temp_path_.c_str());
    } else {
        const int err = errno;
        if (err == EEXIST) {
            throw failure(path_ + ": already exists; use --force to replace it");
        }
        if (!link_unsupported(err)) {
            throw system_failure(path_, "cannot write: ", err);
        }
        // No hard links on this file system: check, then rename.
        if (exists(path_)) {
            throw failure(path_ + ": already exists; use --force to replace it");
        }
        if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
    }
    temp_path_.clear();
    release_slot(slot_);
    slot_ = -1;
}

void pending_file::unplace() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
        ::unlink(path_.c_str());
    }
}

void pending_file::install(bool replace) {
    pending_file *const self[] = {this};
    install_together(self, replace);
}

void install_together(std::span<pending_file *const> files, bool replace) {
    const held_signals held;
    // Something that is never replaced is reported before a file that
    // --force would replace.
    for (const bool pass_replace : {true, replace}) {
        for (const pending_file *f : files) {
            check_output_target(f->path_, pass_replace);
        }
    }
    std::vector<std::string> dirs;
    for (const pending_file *f : files) {
        const std::string dir = directory_of(f->path_);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
            dirs.push_back(dir);
        }
    }
    const auto sync_all = [&dirs] {
        for (const std::string &dir : dirs) {
            sync_directory(dir);
        }
    };

    // backups[i] holds the old file of files[i], if one was kept; the first
    // `placed` files are under their names.
    std::vector<std::optional<backup>> backups;
    std::size_t placed = 0;
    try {
        for (pending_file *f : files) {
            backups.emplace_back();
            // The last file needs no backup: once it is placed, nothing is
            // left that could fail and call for the old one.
            if (replace && f != files.back() && exists(f->path_)) {
                backups.back() = keep_backup(f->path_);
                // The backup is on disk before the old file is replaced.
                sync_directory(directory_of(f->path_));
            }
            f->place(replace);
            ++placed;
        }
    } catch (...) {
        // Undo in reverse: the old files back under their names, the new ones
        // removed. Whatever cannot be restored is named in the message.
        std::string kept;
        for (std::size_t i = backups.size(); i-- > 0;) {
            const std::optional<backup> &old = backups[i];
            if (old && old->linked && i >= placed) {
                // The old file never left its name.
                ::unlink(old->path.c_str());
            } else if (old) {
                if (::rename(old->path.c_str(), files[i]->path_.c_str()) != 0) {
                    kept += "; the previous " + files[i]->path_ + " is kept as " + old->path;
                }
            } else if (i < placed) {
                files[i]->unplace();
            }
        }
        try {
            sync_all();
        } catch (const failure &) {
            // The first failure is the one to report.
        }
        if (!kept.empty()) {
            try {
                throw;
            } catch (const std::exception &e) {
                throw failure(e.what() + kept);
            }
        }
        throw;
    }

    // All files are in place. Until that is on disk the backups stay: a crash
    // could still bring back the old names.
    std::string kept;
    for (std::size_t i = 0; i < backups.size(); ++i) {
        if (backups[i]) {
            kept += "; the previous " + files[i]->path_ + " is kept as " + backups[i]->path;
        }
    }
    try {
        sync_all();
    } catch (const failure &e) {
        std::string written;
        for (const pending_file *f : files) {
            written += (written.empty() ? "" : " and ") + f->path_;
        }
        throw failure(e.what() + ("; " + written) + (files.size() > 1 ? " are" : " is") +
                      " in place but may not be on disk" + kept);
    }
    for (const std::optional<backup> &old : backups) {
        if (old) {
            ::unlink(old->path.c_str());
        }
    }
    // Should the removal not reach the disk, a backup may come back after a
    // crash, which loses nothing.
    try {
        sync_all();
    } catch (const failure &) {
    }
}

void write_standard_output(std::span<const std::uint8_t> bytes) {
    write_all(STDOUT_FILENO, bytes, "standard output");
}

void write_standard_output(std::string_view text) {
    write_standard_output(std::span(reinterpret_cast<const std::uint8_t *>(text.data()),
                                    text.size()));
}

namespace {
bool error_output_failed = false;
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
        throw failure("standard output: cannot write: " + reason(errno));
    }
}

}  // namespace kelvaris::cli
