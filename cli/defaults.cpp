/*
 * Finds default files through one shared lookup, which tries an environment variable first and
 * then a fixed file name in the configuration folder; the public finders differ only in the two
 * names they pass. Nothing is cached, so each call reads the environment again.
 */
#include "cli/defaults.h"

#include <sys/stat.h>

#include <cstdlib>

#include "cli/display.h"

namespace kelvaris::cli {

namespace {

// Sets why_not only when it returns nothing; on success the caller's string keeps its old content.
std::optional<default_file> look_up(const char *variable, const char *name, std::string &why_not) {
    const char *named = std::getenv(variable);
    if (named != nullptr && *named != '\0') {
        return default_file{named, true};
    }
    const std::optional<std::string> dir = config_directory();
    if (!dir) {
        why_not = std::string(variable) + " is not set, nor HOME";
        return std::nullopt;
    }
    const std::string path = *dir + "/" + name;
    struct stat st {};
    // Any stat failure, a dangling link or an unsearchable folder included, counts as no file
    // there.
    if (::stat(path.c_str(), &st) != 0) {
        why_not = std::string(variable) + " is not set, and there is no " + display_name(path);
        return std::nullopt;
    }
    return default_file{path, false};
}

}  // namespace

std::optional<std::string> config_directory() {
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty value fails this test too, its first character being the terminator. With "conf"
    // here and HOME=/home/u the result is /home/u/.config/kelvaris.
    if (xdg != nullptr && xdg[0] == '/') {
        return std::string(xdg) + "/kelvaris";
    }
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.config/kelvaris";
    }
    return std::nullopt;
}

std::optional<default_file> default_secret_key(std::string &why_not) {
    return look_up("KELVARIS_KEY", "default.key", why_not);
}

std::optional<default_file> default_public_key(std::string &why_not) {
    return look_up("KELVARIS_PUBLIC_KEY", "default.pub", why_not);
}

std::optional<default_file> default_keyring(std::string &why_not) {
    return look_up("KELVARIS_KEYRING", "keyring", why_not);
}

}  // namespace kelvaris::cli
