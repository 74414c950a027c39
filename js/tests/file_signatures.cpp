// Signature files for the JavaScript tests, made and checked by the
// key-file layer (kelvaris::files):
//
//   kelvaris_js_file_signatures sign -k KEY [-n NAMESPACE] [-t COMMENT] [--binary] FILE
//
// writes FILE.sig, with the command line of the `kelvaris` tool's file
// signing: the armor (with the untrusted comment line "signature of NAME")
// or, with --binary, the binary form. KEY is a secret key file as the tool
// reads it (PEM PKCS#8 without a passphrase, or the 64 raw bytes). The
// trusted comment is by default the file's name; the random bytes are fresh.
//
//   kelvaris_js_file_signatures verify -p PUBLIC_KEY [-n NAMESPACE] SIG FILE
//
// prints the library's verdict on one line: "good COMMENT", or the refusal's
// reason (files::reason, as not_this_form, wrong_key, ...) and its message.
//
// Exits 0 when the file is written or the verdict printed, 2 otherwise.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <kelvaris/files.hpp>

namespace {

namespace files = kelvaris::files;

std::vector<std::uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw kelvaris::error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage() {
    std::fprintf(stderr,
                 "usage: kelvaris_js_file_signatures sign -k KEY [-n NAMESPACE] [-t COMMENT] "
                 "[--binary] FILE\n"
                 "       kelvaris_js_file_signatures verify -p PUBLIC_KEY [-n NAMESPACE] SIG FILE\n");
    return 2;
}

const char *reason_name(files::reason why) {
    switch (why) {
    case files::reason::not_this_form:
        return "not_this_form";
    case files::reason::damaged:
        return "damaged";
    case files::reason::wrong_kind:
        return "wrong_kind";
    case files::reason::unknown_version:
        return "unknown_version";
    case files::reason::wrong_key:
        return "wrong_key";
    case files::reason::wrong_namespace:
        return "wrong_namespace";
    case files::reason::bad_signature:
        return "bad_signature";
    default:
        return "other";
    }
}

int verify(int argc, char **argv) {
    std::string key_path;
    std::string namespace_name(files::default_namespace);
    std::vector<std::string> paths;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-p" && i + 1 < argc) {
            key_path = argv[++i];
        } else if (arg == "-n" && i + 1 < argc) {
            namespace_name = argv[++i];
        } else if (!arg.starts_with("-")) {
            paths.emplace_back(arg);
        } else {
            return usage();
        }
    }
    if (key_path.empty() || paths.size() != 2) {
        return usage();
    }
    try {
        const kelvaris::public_key pk = files::read_public_key(read_file(key_path));
        const std::vector<std::uint8_t> content = read_file(paths[1]);
        try {
            const std::string comment = files::verify_file(
                files::read_file_signature(read_file(paths[0])), content, pk, namespace_name);
            std::printf("good %s\n", comment.c_str());
        } catch (const files::error &e) {
            std::printf("%s %s\n", reason_name(e.reason()), e.what());
        }
    } catch (const kelvaris::error &e) {
        std::fprintf(stderr, "kelvaris_js_file_signatures: %s\n", e.what());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "verify") {
        return verify(argc, argv);
    }
    if (argc < 2 || std::string_view(argv[1]) != "sign") {
        return usage();
    }
    std::string key_path, file_path;
    std::string namespace_name(files::default_namespace);
    std::string comment;
    bool has_comment = false;
    bool binary = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "-k" && has_value) {
            key_path = argv[++i];
        } else if (arg == "-n" && has_value) {
            namespace_name = argv[++i];
        } else if (arg == "-t" && has_value) {
            comment = argv[++i];
            has_comment = true;
        } else if (arg == "--binary") {
            binary = true;
        } else if (!arg.starts_with("-") && file_path.empty()) {
            file_path = arg;
        } else {
            return usage();
        }
    }
    if (key_path.empty() || file_path.empty()) {
        return usage();
    }
    try {
        const std::string name = file_path.substr(file_path.find_last_of('/') + 1);
        const kelvaris::secret_key sk = files::read_secret_key(read_file(key_path));
        files::file_signer signer(sk, namespace_name, has_comment ? comment : name);
        signer.update(read_file(file_path));
        files::file_signature sig = signer.finish();
        std::ofstream out(file_path + ".sig", std::ios::binary);
        if (binary) {
            const std::vector<std::uint8_t> bytes = files::to_binary(sig);
            out.write(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
        } else {
            sig.untrusted_comment = "signature of " + name;
            out << files::to_armor(sig);
        }
        if (!out.flush()) {
            throw kelvaris::error("cannot write " + file_path + ".sig");
        }
    } catch (const kelvaris::error &e) {
        std::fprintf(stderr, "kelvaris_js_file_signatures: %s\n", e.what());
        return 2;
    }
    return 0;
}
