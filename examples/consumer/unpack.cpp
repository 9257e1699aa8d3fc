// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// unpack HELPER ARCHIVE DESTINATION: extracts one untrusted archive into a
// new DESTINATION through velmora-archive-helper, with the velmora_host
// library. Prints what happened; exits 0 only when the tree is in place.

#include <chrono>
#include <cstdio>

#include <velmora/host.h>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: unpack HELPER ARCHIVE DESTINATION\n", stderr);
        return 64;
    }
    velmora::helper_options options;
    options.helper = argv[1];
    options.deadline = std::chrono::seconds(60);

    const velmora::result r = velmora::extract_to(options, argv[2], argv[3]);
    switch (r.outcome) {
    case velmora::status::extracted:
        std::printf("extracted %llu entries, %llu files, %llu bytes\n",
                    static_cast<unsigned long long>(r.totals.entries),
                    static_cast<unsigned long long>(r.totals.files),
                    static_cast<unsigned long long>(r.totals.bytes));
        return 0;
    case velmora::status::refused:
        std::printf("refused: %s\n", velmora::sentence_of(r.why));
        return 2;
    default:
        std::printf("%s: %s\n", velmora::status_name(r.outcome), r.detail.c_str());
        return 1;
    }
}
