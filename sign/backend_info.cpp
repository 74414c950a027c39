// Which Haraka backend runs, and the CPU features found, for the doors to
// show (kelvaris --version, Python, JavaScript's engineInfo).
#include "hash/haraka_context.h"
#include "hash/haraka_table.h"
#include "sign/api.h"

extern "C" {

const char *kelvaris_backend_name(void) {
    return kelvaris::haraka::backend_name(kelvaris::haraka::active_backend());
}

const char *kelvaris_cpu_features(void) { return kelvaris::haraka::cpu_feature_names(); }

}  // extern "C"
