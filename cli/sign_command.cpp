// sign: signature files for any number of files, all written or none.
#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "cli/command.h"
#include "cli/display.h"
#include "cli/key_files.h"
#include "cli/output.h"
#include "sign/kelvaris.hpp"

namespace kelvaris::cli {

namespace {

// The current time in UTC, as 2026-05-01T12:00:00Z.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        throw failure("cannot tell the time");
    }
    return text;
}

// The trusted comment of a signature made without -t: the time, then the
// last part of the file's name, which runs to the end (so that a name with
// spaces reads whole). The name is escaped as messages show it in a UTF-8
// locale, whatever the signer's locale, so that a comment holds no control
// characters and one file gets the same comment everywhere.
std::string default_trusted_comment(const std::string &file, const std::string &time) {
    if (is_standard_stream(file)) {
        return "time:" + time;
    }
    const std::size_t slash = file.find_last_of('/');
    return "time:" + time + " file:" +
           kelvaris::cli::escaped_as_utf8(slash == std::string::npos ? file : file.substr(slash + 1));
}

// Signing many files keeps each open from the checks to its signature, and
// each new signature file open until all are in place: two descriptors a
// file, which may be more than the soft limit allows.
void allow_descriptors_for(std::size_t files) {
    struct rlimit limit {};
    const rlim_t wanted = 2 * static_cast<rlim_t>(files) + 64;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        // Where it cannot be raised, opening a file says so.
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}


// Throws a usage error when two of `outputs` (the signature files of
// `files`) are one file under two names.
void refuse_same_outputs(const std::vector<std::string> &files,
                         const std::vector<std::string> &outputs) {
    std::map<output_place, std::size_t> seen;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (is_standard_stream(outputs[i])) {
            continue;
        }
        const std::optional<output_place> place = place_of(outputs[i]);
        if (!place) {
            continue;  // its directory cannot be examined: writing it says why
        }
        const auto [at, fresh] = seen.emplace(*place, i);
        if (!fresh) {
            const std::size_t j = at->second;
            throw usage_error(files[i] == files[j]
                                  ? "'" + escaped(files[i]) + "' is given twice"
                                  : "'" + escaped(files[i]) + "' and '" + escaped(files[j]) +
                                        "' are the same file (" + display_name(outputs[i]) +
                                        " and " + display_name(outputs[j]) + " would be one)");
        }
    }
}

}  // namespace

int sign(const arguments &args) {
    namespace files = kelvaris::files;
    const std::string key_path = secret_key_path(args);
    const std::vector<std::string> &targets = args.operands;
    if (targets.empty()) {
        throw usage_error("missing FILE to sign");
    }
    if (args.output && targets.size() > 1) {
        throw usage_error("-o SIG is for a single FILE; without it each FILE gets FILE.sig");
    }
    if (args.binary && args.armor) {
        throw usage_error("--armor and --binary exclude each other");
    }
    if (!args.output && std::find_if(targets.begin(), targets.end(), is_standard_stream) != targets.end()) {
        throw usage_error("give -o SIG when signing standard input");
    }
    at_most_one_standard_input({&key_path, passphrase_file(args)}, targets);
    const std::string ns = namespace_of(args);
    if (args.trusted_comment) {
        if (const auto problem = kelvaris::cli::signature_field_problem(ns, &*args.trusted_comment)) {
            throw usage_error(*problem);
        }
    }
    std::vector<std::string> sig_paths;
    for (const std::string &file : targets) {
        sig_paths.push_back(args.output.value_or(file + ".sig"));
    }
    // Two names of one output ("a" and "./a", a path through a linked
    // folder) would sign one file twice and write one signature file twice.
    refuse_same_outputs(targets, sig_paths);
    const bool to_stdout = is_standard_stream(sig_paths.front());
    allow_descriptors_for(targets.size());

    // Every input is opened and every output checked before a passphrase is
    // asked for.
    kelvaris::cli::input_files inputs;
    const kelvaris::cli::key_file key(key_path, kelvaris::cli::MAX_KEY_FILE, "secret key");
    inputs.add(key_path, "the secret key", key.status());
    std::vector<kelvaris::cli::input_stream> contents;
    contents.reserve(targets.size());
    std::map<file_id, std::string> opened;
    for (const std::string &file : targets) {
        contents.emplace_back(file);
        const struct stat &st = contents.back().status();
        inputs.add(file, "the file to sign", st);
        // The same file under two names (hard links included).
        if (S_ISREG(st.st_mode)) {
            const auto [at, fresh] = opened.emplace(id_of(st), file);
            if (!fresh) {
                throw usage_error("'" + escaped(file) + "' and '" + escaped(at->second) +
                                  "' are the same file");
            }
        }
    }
    add_passphrase_file(args, inputs);
    if (to_stdout) {
        kelvaris::cli::check_standard_output(
            args.binary, "a binary signature is not written there; leave out --binary for PEM text, or give -o FILE",
            inputs);
    } else {
        for (const std::string &sig_path : sig_paths) {
            kelvaris::cli::check_output_target(sig_path, args.force, inputs);
        }
    }

    const kelvaris::cli::passphrase_input input = passphrases(args);
    const kelvaris::secret_key sk = kelvaris::cli::decode_secret_key(key, input.source());
    const std::string untrusted =
        "signature by " + kelvaris::cli::fingerprint(sk.public_key());
    std::vector<std::uint8_t> buffer(READ_CHUNK);
    std::vector<std::unique_ptr<kelvaris::cli::pending_file>> outputs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        kelvaris::cli::input_stream &content = contents[i];
        files::file_signer signer(
            sk, ns, args.trusted_comment.value_or(default_trusted_comment(targets[i], utc_now())));
        stream_through(content, buffer, [&signer](std::span<const std::uint8_t> piece) {
            signer.update(piece);
        });
        // A file that changed while it was read may have been signed in parts
        // of two versions, or in part.
        content.check_unchanged(targets.size() > 1 ? "no signature written, for any FILE"
                                                   : "no signature written");
        content.close();
        files::file_signature sig = signer.finish();
        sig.untrusted_comment = untrusted;
        const std::vector<std::uint8_t> bytes = kelvaris::cli::encode_file_signature(sig, args.binary);
        if (to_stdout) {
            write_standard_output(bytes);
            return EXIT_GOOD;
        }
        outputs.push_back(std::make_unique<kelvaris::cli::pending_file>(sig_paths[i], bytes, 0644, false));
    }
    std::vector<kelvaris::cli::pending_file *> all;
    for (const auto &out : outputs) {
        all.push_back(out.get());
    }
    kelvaris::cli::install_together(all, args.force, inputs);
    for (const std::string &sig_path : sig_paths) {
        inform(args, "Wrote signature " + display_name(sig_path) + "\n");
    }
    return EXIT_GOOD;
}


}  // namespace kelvaris::cli
