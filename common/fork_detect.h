// Whether the calling process is still the one that took ownership of some
// process-private state (the random byte generator's self-seeded stream), or
// a copy of it made by fork() or clone(). Internal to the library.
//
// A copy is recognised by a page of memory the kernel zeroes in every child
// (Linux's MADV_WIPEONFORK, where the kernel has it: any fork or clone that
// does not share the address space, whatever the child's process id), and,
// always, by the process id and a fork handler. The process id alone is not
// enough: a child made by a raw clone runs no fork handler, and one in a new
// pid namespace can have its parent's id. Not thread safe: the caller
// serialises the calls (the generator's lock).
#pragma once

namespace kelvaris::fork_detect {

// Makes the calling process the owner.
void take_ownership() noexcept;

// True when the calling process is not the owner: no process has taken
// ownership yet, or this one is a child (or a later descendant) of the one
// that did.
bool not_owner() noexcept;

// For a fork handler in the child: marks the child as not the owner.
void forget_owner() noexcept;

// Whether the kernel's wiped page is in use ("wipe-on-fork page") or only the
// process id and fork handlers ("process id"), as decided when ownership was
// first taken; for the tests and the documentation's claims.
const char *method() noexcept;

}  // namespace kelvaris::fork_detect
