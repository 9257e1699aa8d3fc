// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
/* unpack-c HELPER ARCHIVE DESTINATION: unpack.cpp through the C interface
 * of the shared library. Prints what happened; exits 0 only when the tree
 * is in place. */

#include <stdio.h>

#include <velmora/host_c.h>

int main(int argc, char** argv)
{
    velmora_options options;
    velmora_result result;
    int code = 1;
    if (argc != 4) {
        fputs("usage: unpack-c HELPER ARCHIVE DESTINATION\n", stderr);
        return 64;
    }
    velmora_options_init(&options);
    options.helper = argv[1];
    if (velmora_extract(&options, argv[2], argv[3], &result) != 0) {
        perror("velmora_extract");
        return 1;
    }
    switch (result.status) {
    case VELMORA_STATUS_EXTRACTED:
        printf("extracted %llu entries, %llu files, %llu bytes\n", (unsigned long long)result.entries,
               (unsigned long long)result.files, (unsigned long long)result.bytes);
        code = 0;
        break;
    case VELMORA_STATUS_REFUSED:
        printf("refused (%s): %s\n", velmora_reason_name(result.reason), result.sentence);
        break;
    default:
        printf("%s: %s\n", velmora_status_name(result.status), result.detail);
        break;
    }
    velmora_result_free(&result);
    return code;
}
