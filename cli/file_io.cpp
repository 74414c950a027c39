#include "cli/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/random.h>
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
#include <ctime>
#include <iterator>
#include <optional>
#include <utility>

namespace kelvaris::cli {

namespace {

std::string reason(int err) { return std::strerror(err); }

failure system_failure(const std::string &path, const std::string &doing, int err) {
    return failure(display_name(path) + ": " + doing + reason(err));
}

// --- names as shown ---------------------------------------------------------------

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

// --- descriptors --------------------------------------------------------------------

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

// --- signals ------------------------------------------------------------------------

// Temporary files under a name but not yet moved into place, removed by the
// signal handler. Only async-signal-safe calls touch them there. (Only file
// systems without unnamed files give temporary files names before they are
// installed; one that finds no free slot is still removed by the next run.)
constexpr int TEMP_SLOTS = 32;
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

// Registers `path` for removal by the signal handler. Called with the
// signals held (held_signals), so that no signal can come between the file's
// creation and its registration.
int claim_slot(const std::string &path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] == 0) {
            std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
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

void remove_registered_temporaries() {
    for (int i = 0; i < TEMP_SLOTS; ++i) {
        if (temp_used[i] != 0) {
            ::unlink(temp_paths[i]);
        }
    }
}

extern "C" void remove_temporaries_and_die(int sig) {
    restore_terminal();
    remove_registered_temporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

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

// --- writing ------------------------------------------------------------------------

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

// --- temporary and backup names -------------------------------------------------------

// The six characters after ".tmp-" and ".old-", from the same alphabet as
// mkstemp's, which earlier versions used.
constexpr std::string_view NAME_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t SUFFIX_LENGTH = 6;
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::string_view BACKUP_MARK = ".old-";
// Attempts at a free name before giving up (each is 1 in 62^6 to collide).
constexpr int NAME_ATTEMPTS = 64;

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

// ".NAME" + mark + a random suffix, beside `target`.
std::string sibling_name(const std::string &target, std::string_view mark) {
    const auto [dir, base] = split_path(target);
    return dir + "." + base + std::string(mark) + random_suffix();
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

// Takes the lock that tells a cleanup that the file is in use. Where the
// file system has no locks, the file is unprotected; nothing else changes.
void lock_in_use(int fd) { ::flock(fd, LOCK_EX | LOCK_NB); }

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

// Removes what interrupted runs left beside `target`, each named on standard
// error; those of other users are only named.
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
                                 (l.ours ? reason(errno) : std::string("another user owns it")) +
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
// alone.
struct backup {
    std::string path;
    bool linked = false;
    int lock_fd = -1;

    void release() {
        if (lock_fd >= 0) {
            ::close(lock_fd);
            lock_fd = -1;
        }
    }
};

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

namespace {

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

}  // namespace

std::string escaped(std::string_view text) { return escape(text, utf8_locale(), true); }

std::string escaped_as_utf8(std::string_view text) { return escape(text, true, true); }

std::string shown_text(std::string_view text) { return escape(text, utf8_locale(), false); }

std::string display_name(const std::string &path) {
    return is_standard_stream(path) ? "standard input" : escaped(path);
}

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
            return "its name no longer leads to it: " + reason(errno);
        }
        if (id_of(named) != id_of(before_)) {
            return "another file was put under its name";
        }
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return "it can no longer be examined: " + reason(errno);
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

void check_output_target(const std::string &path, bool replace, const input_files &inputs) {
    if (!path.empty() && path.back() == '/') {
        throw failure(display_name(path) + ": names a directory, not a file");
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            throw failure(display_name(path) + ": is " + type_name(st.st_mode) +
                          ", not a regular file: it is not replaced, not even with --force");
        }
        inputs.refuse_if_input(path, st);
        if (!replace) {
            throw failure(display_name(path) + ": already exists; use --force to replace it");
        }
    } else if (errno != ENOENT) {
        throw system_failure(path, "cannot create: ", errno);
    }
    // The new file is made in the target's directory.
    const std::string dir = directory_of(path);
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        throw system_failure(path, "cannot create: ", errno);
    }
    if (!S_ISDIR(dir_st.st_mode)) {
        throw system_failure(path, "cannot create: ", ENOTDIR);
    }
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw system_failure(path, "cannot create: ", errno);
    }
}

void check_standard_output(bool binary, const std::string &hint, const input_files &inputs) {
    if (binary && ::isatty(STDOUT_FILENO) == 1) {
        throw failure("standard output is a terminal, and the output is binary: " + hint);
    }
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
        inputs.refuse_if_input("standard output", st);
    }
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

pending_file::pending_file(std::string path, std::span<const std::uint8_t> bytes, mode_t mode,
                           bool secret)
    : path_(std::move(path)) {
    // The file is made in the target's directory, so that giving it its name
    // is a link or rename within one file system.
    const std::string dir = directory_of(path_);
    {
        // No signal between the creation of a name and its registration for
        // removal.
        const held_signals held;
#ifdef O_TMPFILE
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            // It is linked in through /proc/self/fd; without /proc, the
            // file gets a name from the start.
            const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
            if (::access(proc.c_str(), F_OK) == 0) {
                unnamed_ = true;
            } else {
                ::close(fd_);
                fd_ = -1;
            }
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL &&
                   errno != ENOSYS) {
            throw system_failure(path_, "cannot create: ", errno);
        }
#endif
        for (int attempt = 0; fd_ < 0 && attempt < NAME_ATTEMPTS; ++attempt) {
            // Mode 0600 from the start: a secret is never readable by others,
            // not even for a moment.
            const std::string temp = sibling_name(path_, TEMP_MARK);
            fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                temp_path_ = temp;
                slot_ = claim_slot(temp_path_);
            } else if (errno != EEXIST) {
                throw system_failure(path_, "cannot create: ", errno);
            }
        }
        if (fd_ < 0) {
            throw failure(display_name(path_) + ": cannot create: no free temporary name");
        }
        lock_in_use(fd_);
    }

    const mode_t final_mode = secret ? mode : (mode & ~current_umask());
    try {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            throw system_failure(path_, "cannot create: ", errno);
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        if (::fchmod(fd_, final_mode) != 0) {
            throw system_failure(path_, "cannot set permissions: ", errno);
        }
        write_all(fd_, bytes, display_name(path_));
        if (::fsync(fd_) != 0) {
            throw system_failure(path_, "cannot write: ", errno);
        }
    } catch (...) {
        const held_signals held;
        if (!temp_path_.empty()) {
            ::unlink(temp_path_.c_str());
        }
        release_slot(slot_);
        ::close(fd_);
        throw;
    }
}

pending_file::~pending_file() {
    const held_signals held;
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
    }
    release_slot(slot_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void pending_file::place(bool replace) {
    if (unnamed_) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        const auto link_to = [&](const std::string &name) {
            return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        };
        if (!replace) {
            // A link never replaces an existing name, so a file that appeared
            // after the first check is still not overwritten.
            if (link_to(path_) != 0) {
                const int err = errno;
                if (err == EEXIST) {
                    throw failure(display_name(path_) +
                                  ": already exists; use --force to replace it");
                }
                throw system_failure(path_, "cannot write: ", err);
            }
        } else {
            // A name is needed to rename over the old file: a temporary one,
            // for the moment between the link and the rename (the signals are
            // held meanwhile; a process killed there leaves it for the next
            // run to remove).
            std::string temp;
            for (int attempt = 0; temp.empty() && attempt < NAME_ATTEMPTS; ++attempt) {
                const std::string name = sibling_name(path_, TEMP_MARK);
                if (link_to(name) == 0) {
                    temp = name;
                } else if (errno != EEXIST) {
                    throw system_failure(path_, "cannot write: ", errno);
                }
            }
            if (temp.empty()) {
                throw failure(display_name(path_) + ": cannot write: no free temporary name");
            }
            if (::rename(temp.c_str(), path_.c_str()) != 0) {
                const int err = errno;
                ::unlink(temp.c_str());
                throw system_failure(path_, "cannot write: ", err);
            }
        }
        unnamed_ = false;
        return;
    }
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
            throw failure(display_name(path_) + ": already exists; use --force to replace it");
        }
        if (!link_unsupported(err)) {
            throw system_failure(path_, "cannot write: ", err);
        }
        // No hard links on this file system: check, then rename.
        if (exists(path_)) {
            throw failure(display_name(path_) + ": already exists; use --force to replace it");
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

void pending_file::install(bool replace, const input_files &inputs) {
    pending_file *const self[] = {this};
    install_together(self, replace, inputs);
}

void install_together(std::span<pending_file *const> files, bool replace,
                      const input_files &inputs) {
    {
        const held_signals held;
        // Something that is never replaced is reported before a file that
        // --force would replace.
        for (const bool pass_replace : {true, replace}) {
            for (const pending_file *f : files) {
                check_output_target(f->path_, pass_replace, inputs);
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

        // backups[i] holds the old file of files[i], if one was kept; the
        // first `placed` files are under their names.
        std::vector<std::optional<backup>> backups;
        const auto release_all = [&backups] {
            for (std::optional<backup> &old : backups) {
                if (old) {
                    old->release();
                }
            }
        };
        std::size_t placed = 0;
        try {
            for (pending_file *f : files) {
                backups.emplace_back();
                // The last file needs no backup: once it is placed, nothing
                // is left that could fail and call for the old one.
                if (replace && f != files.back() && exists(f->path_)) {
                    backups.back() = keep_backup(f->path_);
                    // The backup is on disk before the old file is replaced.
                    sync_directory(directory_of(f->path_));
                }
                f->place(replace);
                ++placed;
            }
        } catch (...) {
            // Undo in reverse: the old files back under their names, the new
            // ones removed. Whatever cannot be restored is named in the
            // message.
            std::string kept;
            for (std::size_t i = backups.size(); i-- > 0;) {
                const std::optional<backup> &old = backups[i];
                if (old && old->linked && i >= placed) {
                    // The old file never left its name.
                    ::unlink(old->path.c_str());
                } else if (old) {
                    if (::rename(old->path.c_str(), files[i]->path_.c_str()) != 0) {
                        kept += "; the previous " + display_name(files[i]->path_) +
                                " is kept as " + display_name(old->path);
                    }
                } else if (i < placed) {
                    files[i]->unplace();
                }
            }
            release_all();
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

        // All files are in place. Until that is on disk the backups stay: a
        // crash could still bring back the old names.
        std::string kept;
        for (std::size_t i = 0; i < backups.size(); ++i) {
            if (backups[i]) {
                kept += "; the previous " + display_name(files[i]->path_) + " is kept as " +
                        display_name(backups[i]->path);
            }
        }
        try {
            sync_all();
        } catch (const failure &e) {
            release_all();
            std::string written;
            for (const pending_file *f : files) {
                written += (written.empty() ? "" : " and ") + display_name(f->path_);
            }
            throw failure(e.what() + ("; " + written) + (files.size() > 1 ? " are" : " is") +
                          " in place but may not be on disk" + kept);
        }
        for (std::optional<backup> &old : backups) {
            if (old) {
                ::unlink(old->path.c_str());
                old->release();
            }
        }
        // Should the removal not reach the disk, a backup may come back
        // after a crash, which loses nothing (the next run removes it).
        try {
            sync_all();
        } catch (const failure &) {
        }
    }
    // What interrupted runs left beside the new files is of no more use.
    for (const pending_file *f : files) {
        remove_leftovers(f->path_);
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
