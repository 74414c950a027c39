// Outputs: written in full before they appear under their names, several
// together or none, never in place of an input or of anything but a regular
// file.
#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "cli/display.h"
#include "cli/input.h"
#include "cli/leftovers.h"
#include "cli/terminal.h"

namespace kelvaris::cli {

namespace {

mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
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

}  // namespace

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

std::optional<output_place> place_of(const std::string &path) {
    struct stat dir {};
    const std::string name = split_path(path).second;
    if (::stat(directory_of(path).c_str(), &dir) != 0 || name.empty()) {
        return std::nullopt;
    }
    return output_place{id_of(dir), name};
}

bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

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

}  // namespace kelvaris::cli
