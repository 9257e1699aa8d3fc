// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#ifndef VELMORA_HOST_C_H
#define VELMORA_HOST_C_H

/* The host library for C and for other languages' foreign-function
 * interfaces: plain structures and functions over the same code as the C++
 * interface (<velmora/host.h>), extract_to with its diagnostic pass, its
 * result and its progress samples. Nothing here throws, prints or keeps
 * state between calls; every call may run on any thread. */

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How a run ended: velmora::status, value for value. */
typedef enum velmora_status {
    VELMORA_STATUS_EXTRACTED = 0,
    VELMORA_STATUS_REFUSED = 1,
    VELMORA_STATUS_RESOURCE_LIMIT = 2,
    VELMORA_STATUS_TIMED_OUT = 3,
    VELMORA_STATUS_PROTOCOL_ERROR = 4,
    VELMORA_STATUS_DESTINATION_EXISTS = 5,
    VELMORA_STATUS_CANCELLED = 6,
    VELMORA_STATUS_SYSTEM_ERROR = 7,
    VELMORA_STATUS_CRASHED = 8
} velmora_status;

/* Why the helper refused: velmora::reason, value for value. */
typedef enum velmora_reason {
    VELMORA_REASON_NONE = 0,
    VELMORA_REASON_LIMITS = 1,
    VELMORA_REASON_USAGE = 2,
    VELMORA_REASON_INPUT = 3,
    VELMORA_REASON_ENVELOPE = 4,
    VELMORA_REASON_NAMES = 5,
    VELMORA_REASON_STAGING = 6,
    VELMORA_REASON_READER_MEMORY = 7,
    VELMORA_REASON_READER_OPEN = 8,
    VELMORA_REASON_HEADER = 9,
    VELMORA_REASON_FORMAT = 10,
    VELMORA_REASON_ENTRY_KIND = 11,
    VELMORA_REASON_SIZE_LIMIT = 12,
    VELMORA_REASON_RATIO_LIMIT = 13,
    VELMORA_REASON_PATH = 14,
    VELMORA_REASON_CREATE = 15,
    VELMORA_REASON_CONTENT = 16,
    VELMORA_REASON_END_MARKER = 17,
    VELMORA_REASON_UNKNOWN = 18,
    VELMORA_REASON_NO_SPACE = 19
} velmora_reason;

/* What the helper has done so far (velmora::progress). */
typedef struct velmora_progress {
    uint64_t archive_size;
    uint64_t archive_read;
    uint64_t bytes_written;
} velmora_progress;

/* Called from the run's wait loop on the calling thread, at most once per
 * interval while the helper runs. */
typedef void (*velmora_progress_callback)(const velmora_progress* progress, void* context);

typedef struct velmora_options {
    /* The helper's path; NULL for velmora_default_helper(). */
    const char* helper;
    /* Wall-clock milliseconds the helper may take (60,000 by default). */
    uint32_t timeout_ms;
    /* Non-zero: a refusal is followed by the diagnostic pass, whose line is
     * the result's explanation. */
    int explain;
    /* Non-zero: an ARCHIVE that is a symbolic link is followed. */
    int follow_archive_link;
    /* Non-zero: an ARCHIVE of exactly "-" is standard input. */
    int dash_is_standard_input;
    /* When not NULL and raised, the helper is killed and the run ends as
     * VELMORA_STATUS_CANCELLED. */
    const volatile sig_atomic_t* cancel;
    /* When not NULL, called with progress_context while the helper runs. */
    velmora_progress_callback progress;
    void* progress_context;
    /* Milliseconds between progress calls (250 by default, at least 1). */
    uint32_t progress_interval_ms;
} velmora_options;

/* The result of a run (velmora::result). The strings are the library's,
 * NUL-terminated and never NULL once velmora_extract returned 0, and are
 * released by velmora_result_free. */
typedef struct velmora_result {
    velmora_status status;
    velmora_reason reason;
    int signal;        /* RESOURCE_LIMIT and CRASHED: the helper's signal */
    int error;         /* SYSTEM_ERROR: the errno value, when there is one */
    uint64_t entries;  /* EXTRACTED: files and directories made */
    uint64_t files;    /* EXTRACTED: regular files among them */
    uint64_t bytes;    /* EXTRACTED: bytes written */
    char* sentence;    /* REFUSED: the helper's sentence; else "" */
    char* detail;      /* SYSTEM_ERROR and PROTOCOL_ERROR: what failed, for people */
    char* explanation; /* REFUSED with explain: which entry and rule refused */
} velmora_result;

/* The defaults: the installed helper, 60 s, no diagnostic pass, no link
 * followed, "-" a file of that name, no cancel flag, no progress calls. */
void velmora_options_init(velmora_options* options);

/* Unpacks ARCHIVE into DESTINATION, which must not exist, exactly as
 * velmora::extract_to does. 0 when *result was filled, whatever the run's
 * status; -1 with errno (EINVAL for a NULL archive, destination or result,
 * ENOMEM when memory ran out) when it could not be, and *result then holds
 * no strings. options may be NULL for the defaults. */
int velmora_extract(const velmora_options* options, const char* archive, const char* destination,
                    velmora_result* result);

/* Releases the result's strings and sets them to NULL; a NULL result or
 * one already released is left alone. */
void velmora_result_free(velmora_result* result);

/* Stable tokens and texts, never NULL: "refused", "timed out" ...
 * (velmora::status_name); "path", "no_space" ... (velmora::reason_name);
 * the helper's sentence for a reason, "" for none, unknown and no_space
 * (velmora::sentence_of). They take any int, as a binding passes it: a
 * value outside the enumeration gives "". */
const char* velmora_status_name(int status);
const char* velmora_reason_name(int reason);
const char* velmora_sentence(int reason);

/* Where an installation of this library's prefix puts the helper. */
const char* velmora_default_helper(void);

/* The library's version, such as "1.0". */
const char* velmora_version(void);

#ifdef __cplusplus
}
#endif

#endif
