// PQCgenKAT_sign: writes the known-answer-test files PQCsignKAT_64.req and
// PQCsignKAT_64.rsp into the current working directory. It takes no arguments;
// messages go to standard output and the exit status is the driver's.
#include <cstdio>

#include "kat/driver.h"

namespace {
constexpr int KAT_FILE_NUMBER = 64;
}

int main() {
    char fn_req[32];
    char fn_rsp[32];
    std::snprintf(fn_req, sizeof fn_req, "PQCsignKAT_%d.req", KAT_FILE_NUMBER);
    std::snprintf(fn_rsp, sizeof fn_rsp, "PQCsignKAT_%d.rsp", KAT_FILE_NUMBER);
    return kelvaris::kat::generate_kat_files(fn_req, fn_rsp, stdout);
}
