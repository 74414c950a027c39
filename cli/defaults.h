// Where the tool looks for what is not given on the command line: the
// default key pair and the keyring of trusted signers.
//
//   secret key   $KELVARIS_KEY, else CONFIG/default.key
//   public key   $KELVARIS_PUBLIC_KEY, else CONFIG/default.pub
//   keyring      $KELVARIS_KEYRING, else CONFIG/keyring
//
// CONFIG is $XDG_CONFIG_HOME/kelvaris, or ~/.config/kelvaris when
// XDG_CONFIG_HOME is unset, empty or not an absolute path (as the XDG base
// directory rules have it). A file named by a variable is used as named
// (a missing one is an error when it is opened); a default path is used
// only when a file is there.
#pragma once

#include <optional>
#include <string>

namespace kelvaris::cli {

struct default_file {
    std::string path;
    bool named = false;  // by the environment variable (else the default path)
};

// Nothing when neither is there; `why_not` then says what was looked for.
std::optional<default_file> default_secret_key(std::string &why_not);
std::optional<default_file> default_public_key(std::string &why_not);
std::optional<default_file> default_keyring(std::string &why_not);

// The folder CONFIG above, or nothing when neither XDG_CONFIG_HOME nor HOME
// gives one.
std::optional<std::string> config_directory();

}  // namespace kelvaris::cli
