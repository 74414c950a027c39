// Outputs: checked before anything is written, written in full before they
// appear under their names (several together, or none), never in place of
// an input or of anything but a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/input.h"

namespace kelvaris::cli {

// Throws failure unless an output may be written at `path`:
//  - nothing may be there, or, with `replace`, a regular file; anything else
//    (a symbolic link, a directory, a device, a FIFO, a socket) is never
//    replaced, and a name ending in "/" is refused;
//  - the file there may not be one of `inputs`;
//  - its directory must exist and be writable.
void check_output_target(const std::string &path, bool replace, const input_files &inputs);

// Throws failure unless standard output may take the command's output:
// binary bytes (`binary`) never go to a terminal (`hint` says what to give
// instead), and standard output may not be one of `inputs` (as with
// "kelvaris pubkey -k k.key >> k.key").
void check_standard_output(bool binary, const std::string &hint, const input_files &inputs);

class pending_file;

// Moves `files` into place as one change: afterwards either all of them are
// under their names, or none is and every name holds what it held before.
// Each target is checked with check_output_target first (against `inputs`).
// Without `replace` an existing file is never overwritten, not even one that
// appears during the run.
//
// How: SIGINT, SIGTERM and SIGHUP are held back while the files move, so an
// interruption waits for the outcome. Each existing file that is replaced,
// except the last one moved, is first kept under a backup name
// (".NAME.old-XXXXXX" beside it: a second hard link, or where the file system
// has none, the file itself moved aside), and that is synced to disk before
// the file is replaced. If a later step fails, the backups are moved back
// and the new files removed. Once all files are in place their directories
// are synced and only then are the backups removed. Last, the leftovers of
// interrupted runs beside each target are removed, each named on standard
// error.
//
// What is left after a failure that cannot be undone:
// - if the final directory sync fails, the new files stay in place (they
//   may not be on disk) and the backups are kept; the failure names them;
// - a process killed outright (SIGKILL, power loss) between two moves
//   leaves some names old and some new; the old contents of the replaced
//   ones remain under their backup names, and a new file being moved under
//   its temporary name (".NAME.tmp-XXXXXX"), so nothing is lost. The next
//   run that writes NAME removes them.
void install_together(std::span<pending_file *const> files, bool replace,
                      const input_files &inputs);

// One file to be written in full before it appears under its name. Where
// the file system allows (O_TMPFILE), the bytes go to a file without a name
// in the target's directory, synced to disk, which gets its name only when
// it is installed: a process killed before then leaves nothing. Elsewhere
// they go to a temporary file ".NAME.tmp-XXXXXX" beside the target, created
// with signals held back so that it is removed if the process is
// interrupted (SIGINT, SIGTERM, SIGHUP) and by the next run that writes
// NAME if it is killed outright. If the object is destroyed before it is
// installed, the file is removed.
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
    void install(bool replace, const input_files &inputs);

private:
    friend void install_together(std::span<pending_file *const> files, bool replace,
                                 const input_files &inputs);

    // Gives the file its name (a rename over it with `replace`, else a hard
    // link that never replaces anything).
    void place(bool replace);
    // Removes the file placed under its name, if it is still there.
    void unplace();

    std::string path_;
    int fd_ = -1;           // open until installed, locked against cleanup
    bool unnamed_ = false;  // an O_TMPFILE file, linked in by place()
    std::string temp_path_; // the temporary name, while there is one
    int slot_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Where an output named `path` would be: the directory it is in (which
// file that is) and its name there, so that two names of one output ("a"
// and "./a", "d/../a", a path through a linked folder) compare equal.
struct output_place {
    file_id directory;
    std::string name;
    auto operator<=>(const output_place &) const = default;
};
// Nothing when the directory cannot be examined.
std::optional<output_place> place_of(const std::string &path);

// Paths and directories, for this file and leftovers.cpp.
// The directory part of `path` ("dir/" for "dir/name", "" for "name") and
// the name in it.
std::pair<std::string, std::string> split_path(const std::string &path);
// The directory holding `path`, as a name that can be opened.
std::string directory_of(const std::string &path);
// Makes the names in `dir` (renames, links, removals) durable.
void sync_directory(const std::string &dir);
// Whether a failed link() means that the file system has no hard links.
bool link_unsupported(int err);

}  // namespace kelvaris::cli
