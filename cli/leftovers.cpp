// Temporary and backup names beside an output, and what interrupted runs
// left under them: found, warned of, removed.
#include "cli/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>

#include "cli/display.h"
#include "cli/input.h"
#include "cli/output.h"

namespace kelvaris::cli {

namespace {

// The six characters after ".tmp-" and ".old-", from the same alphabet as
// mkstemp's, which earlier versions used.
constexpr std::string_view NAME_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string random_suffix() {
    std::array<unsigned char, SUFFIX_LENGTH> raw{};
    std::size_t got = 0;
    while (got < raw.size()) {
        const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // No entropy source: the name needs to be free, not secret.
            struct timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                              (static_cast<std::uint64_t>(::getpid()) << 32);
            for (unsigned char &b : raw) {
                x = x * 6364136223846793005u + 1442695040888963407u;
                b = static_cast<unsigned char>(x >> 56);
            }
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const unsigned char b : raw) {
        out += NAME_ALPHABET[b % NAME_ALPHABET.size()];
    }
    return out;
}



// Whether `entry` is ".BASE.tmp-XXXXXX" or ".BASE.old-XXXXXX".
bool is_leftover_of(std::string_view entry, std::string_view base) {
    const std::size_t head = 1 + base.size();
    if (entry.size() != head + TEMP_MARK.size() + SUFFIX_LENGTH || entry[0] != '.' ||
        entry.substr(1, base.size()) != base) {
        return false;
    }
    const std::string_view mark = entry.substr(head, TEMP_MARK.size());
    if (mark != TEMP_MARK && mark != BACKUP_MARK) {
        return false;
    }
    const std::string_view suffix = entry.substr(head + TEMP_MARK.size());
    return std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return NAME_ALPHABET.find(c) != std::string_view::npos;
    });
}


// A leftover found beside a target.
struct leftover {
    std::string path;  // as the target is named: "dir/.NAME.old-XXXXXX"
    bool ours = false; // owned by this process's user, who may remove it
};

// The regular files ".NAME.tmp-XXXXXX" and ".NAME.old-XXXXXX" beside
// `target` that no running process holds locked.
std::vector<leftover> find_leftovers(const std::string &target) {
    std::vector<leftover> out;
    const auto [dir, base] = split_path(target);
    if (base.empty()) {
        return out;
    }
    const int dir_fd = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return out;
    }
    DIR *listing = ::fdopendir(dir_fd);
    if (listing == nullptr) {
        ::close(dir_fd);
        return out;
    }
    while (const struct dirent *e = ::readdir(listing)) {
        if (!is_leftover_of(e->d_name, base)) {
            continue;
        }
        const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;  // not a file (a symbolic link), or unreadable: not ours to judge
        }
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        // A running kelvaris holds its temporary files and backups locked.
        const bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (regular && !in_use) {
            out.push_back({dir + e->d_name, st.st_uid == ::geteuid()});
        }
    }
    ::closedir(listing);
    std::sort(out.begin(), out.end(),
              [](const leftover &a, const leftover &b) { return a.path < b.path; });
    return out;
}

}  // namespace

std::string sibling_name(const std::string &target, std::string_view mark) {
    const auto [dir, base] = split_path(target);
    return dir + "." + base + std::string(mark) + random_suffix();
}

void lock_in_use(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

void remove_leftovers(const std::string &target) {
    bool removed = false;
    for (const leftover &l : find_leftovers(target)) {
        if (l.ours && ::unlink(l.path.c_str()) == 0) {
            write_standard_error("kelvaris: removed " + display_name(l.path) +
                                 ", which an interrupted run left beside " +
                                 display_name(target) + "\n");
            removed = true;
        } else {
            write_standard_error("kelvaris: warning: " + display_name(l.path) +
                                 ", beside " + display_name(target) +
                                 ", was left by an interrupted run and cannot be removed: " +
                                 (l.ours ? error_text(errno) : std::string("another user owns it")) +
                                 "\n");
        }
    }
    if (removed) {
        try {
            sync_directory(directory_of(target));
        } catch (const failure &) {
            // A removal that does not reach the disk loses nothing.
        }
    }
}

// The previous content of a file about to be replaced, kept under a backup
// name beside it: a second hard link (the file stays under its name), or,
// where the file system has no hard links, the file itself moved aside. It
// is held locked while it exists, so that a cleanup by another run leaves it

void backup::release() {
    if (lock_fd >= 0) {
        ::close(lock_fd);
        lock_fd = -1;
    }
}

backup keep_backup(const std::string &target) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string name = sibling_name(target, BACKUP_MARK);
        bool linked = true;
        if (::link(target.c_str(), name.c_str()) != 0) {
            const int err = errno;
            if (err == EEXIST) {
                continue;
            }
            if (!link_unsupported(err)) {
                throw system_failure(target, "cannot keep the old file: ", err);
            }
            if (exists(name)) {
                continue;
            }
            if (::rename(target.c_str(), name.c_str()) != 0) {
                throw system_failure(target, "cannot keep the old file: ", errno);
            }
            linked = false;
        }
        backup b{name, linked, ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (b.lock_fd >= 0) {
            lock_in_use(b.lock_fd);
        }
        return b;
    }
    throw failure(display_name(target) + ": cannot keep the old file: no free backup name");
}

std::vector<std::string> leftovers(const std::string &path) {
    std::vector<std::string> out;
    for (const leftover &l : find_leftovers(path)) {
        out.push_back(l.path);
    }
    return out;
}

void warn_of_leftovers(const std::string &path) {
    if (is_standard_stream(path)) {
        return;
    }
    for (const std::string &l : leftovers(path)) {
        write_standard_error("kelvaris: warning: " + display_name(l) + ", beside " +
                             display_name(path) +
                             ", was left by an interrupted run and may hold a copy of a secret "
                             "key; remove it once " +
                             display_name(path) + " is the key you want\n");
    }
}

}  // namespace kelvaris::cli
