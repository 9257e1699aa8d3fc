// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Every way a run can end. The driver alone turns a refusal into its fixed
// sentence (driver/messages.h); other modules only return the code.
enum class refusal {
    none,               // success
    limits,             // resource limits could not be set
    usage,              // command line
    input,              // snapshot admission
    envelope,           // outer structure of the archive
    names,              // 7-Zip header audit
    staging,            // staging admission
    reader_memory,      // archive reader could not be created
    reader_open,        // archive reader could not be configured or opened
    header,             // next entry header unreadable
    format,             // a format other than 7-Zip, RAR or RAR5
    entry_kind,         // link, special file, sparse, encrypted or unsized entry
    size_limit,         // per-file or total limit
    ratio_limit,        // total against the snapshot size
    path,               // path policy or registry
    create,             // entry could not be created below the staging root
    content,            // data read, write, size agreement or sync
    end_marker,         // end-of-archive checks
};
