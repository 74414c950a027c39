/*
 * Stream helpers of the known-answer-test driver: writing labelled hex lines
 * and reading them back.
 */
#ifndef KELVARIS_KAT_KAT_H
#define KELVARIS_KAT_KAT_H

#include <stdio.h>

#ifndef KELVARIS_EXPORT
#define KELVARIS_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "My Alg Name"; kept for callers of this family of drivers, read by nothing. */
KELVARIS_EXPORT extern char AlgName[12];

/* fprintBstr writes `s`, then the `l` bytes at `a` as uppercase hex ("00"
 * when `l` is 0), then a line feed. */
KELVARIS_EXPORT void fprintBstr(FILE *fp, const char *s, const unsigned char *a,
                                unsigned long long l);

/* FindMarker reads `infile` until it has read `marker` (at most its first 49
 * characters). Returns 1 with the stream just behind the marker, or 0 when
 * the stream ends first. */
KELVARIS_EXPORT int FindMarker(FILE *infile, const char *marker);

/* ReadHex reads the hex digits that follow `str` into the `Length` bytes at
 * `a`, right-aligned. Returns 1, or 0 when the marker is not found. With
 * `Length` 0 it stores one zero byte at `a` and reads nothing; a negative
 * `Length` touches neither `a` nor the stream and returns 0. */
KELVARIS_EXPORT int ReadHex(FILE *infile, unsigned char *a, int Length, const char *str);

#ifdef __cplusplus
}
#endif

#endif /* KELVARIS_KAT_KAT_H */
