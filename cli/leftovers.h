// Temporary and backup names beside an output, and what interrupted runs
// left under them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::cli {

// The files that interrupted runs (of this version or an earlier one) left
// beside `path`: ".NAME.tmp-XXXXXX" (a file being written) and
// ".NAME.old-XXXXXX" (the previous file, kept while it was replaced), where
// NAME is the last part of `path`. Files that a running kelvaris still uses
// (it holds a lock on them) are not listed.
std::vector<std::string> leftovers(const std::string &path);

// Warns on standard error of each leftover beside the secret key `path`:
// it may hold a copy of a secret key.
void warn_of_leftovers(const std::string &path);

// What follows serves output.cpp.
// ".NAME" + `mark` + six random characters, beside `target`.
inline constexpr std::size_t SUFFIX_LENGTH = 6;
inline constexpr std::string_view TEMP_MARK = ".tmp-";
inline constexpr std::string_view BACKUP_MARK = ".old-";
// Attempts at a free name before giving up (each is 1 in 62^6 to collide).
inline constexpr int NAME_ATTEMPTS = 64;
std::string sibling_name(const std::string &target, std::string_view mark);

// Takes the lock that tells a cleanup that the file is in use. Where the
// file system has no locks, the file is unprotected; nothing else changes.
void lock_in_use(int fd);

// Removes what interrupted runs left beside `target`, each named on standard
// error; those of other users are only named.
void remove_leftovers(const std::string &target);

// The previous content of a file about to be replaced, kept under a backup
// name beside it: a second hard link (the file stays under its name), or,
// where the file system has no hard links, the file itself moved aside. It
// is held locked while it exists, so that a cleanup by another run leaves it
// alone.
struct backup {
    std::string path;
    bool linked = false;
    int lock_fd = -1;

    void release();
};
backup keep_backup(const std::string &target);

}  // namespace kelvaris::cli
