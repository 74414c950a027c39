// Writes the table of verification cases for the boards, and beside it the
// library's verdict on each.
//
//   mcu_cases --table FILE --expected FILE [--kat PQCsignKAT_64.rsp]
//             [--image IMAGE --image-sig SIG --image-key KEY]
//   mcu_cases --table FILE --expected FILE --bench yes   (the benchmark's cases)
//
// The expected file has one line per case: its number, the verdict, and
// its name.
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <string>

#include "mcu/tests/cases.h"

int main(int argc, char **argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    if (argc % 2 != 1 || !args.count("--table") || !args.count("--expected")) {
        std::fprintf(stderr, "usage: %s --table FILE --expected FILE [--kat RSP] "
                             "[--image IMAGE --image-sig SIG --image-key KEY]\n", argv[0]);
        return 2;
    }
    try {
        kelvaris::mcu_test::outside_inputs in;
        if (args.count("--kat")) in.kat_response = args["--kat"];
        if (args.count("--image")) {
            in.image = args.at("--image");
            in.image_sig = args.at("--image-sig");
            in.image_key = args.at("--image-key");
        }
        const auto cases = args.count("--bench") ? kelvaris::mcu_test::build_bench_cases()
                                                 : kelvaris::mcu_test::build_cases(in);
        const auto table = kelvaris::mcu_test::encode_table(cases);
        std::ofstream(args["--table"], std::ios::binary)
            .write(reinterpret_cast<const char *>(table.data()),
                   static_cast<std::streamsize>(table.size()));
        std::ofstream expected(args["--expected"]);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            expected << i << ' ' << cases[i].expected << ' ' << cases[i].name << '\n';
        }
        if (!expected) throw std::runtime_error("cannot write " + args["--expected"]);
        std::printf("%zu cases, %zu bytes of table\n", cases.size(), table.size());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "mcu_cases: %s\n", e.what());
        return 1;
    }
    return 0;
}
