// Detection of a copied process (fork_detect.h). The wiped page is
// Linux-specific (MADV_WIPEONFORK, kernel 4.14 and later) and is compiled
// only there; on other systems, and on a Linux kernel that refuses the
// advice, the process id and the fork handler decide alone.
#include "common/fork_detect.h"

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvaris::fork_detect {
namespace {

// The process that took ownership, 0 for none (or a forked child).
pid_t g_owner_pid = 0;

#if defined(__linux__) && defined(MADV_WIPEONFORK)
// One page, private to this process, that the kernel gives every child
// zero-filled: its first byte is 1 in the owner only. Mapped on first use;
// null when the kernel does not have the advice.
volatile unsigned char *g_page = nullptr;
bool g_page_tried = false;

volatile unsigned char *wiped_page() noexcept {
    if (!g_page_tried) {
        g_page_tried = true;
        const long size = sysconf(_SC_PAGESIZE);
        void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            if (madvise(p, static_cast<size_t>(size), MADV_WIPEONFORK) == 0) {
                g_page = static_cast<volatile unsigned char *>(p);
            } else {
                munmap(p, static_cast<size_t>(size));
            }
        }
    }
    return g_page;
}
#else
volatile unsigned char *wiped_page() noexcept { return nullptr; }
#endif

}  // namespace

void take_ownership() noexcept {
    g_owner_pid = getpid();
    if (volatile unsigned char *page = wiped_page()) {
        page[0] = 1;
    }
}

bool not_owner() noexcept {
    volatile unsigned char *page = wiped_page();
    const bool page_wiped = page != nullptr && page[0] == 0;
    return page_wiped || g_owner_pid == 0 || g_owner_pid != getpid();
}

void forget_owner() noexcept { g_owner_pid = 0; }

const char *method() noexcept {
    return wiped_page() != nullptr ? "wipe-on-fork page" : "process id";
}

}  // namespace kelvaris::fork_detect
