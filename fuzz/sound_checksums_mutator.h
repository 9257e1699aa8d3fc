// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// A custom mutator for the targets that read whole archives. Two mutations in
// three are structural (archive_mutator.h: a size, flag, type, name or record
// layout of a RAR4, RAR5 or 7-Zip header changed with the lengths around it
// kept consistent); the others, and any structural one that finds nothing to
// change or would outgrow the size libFuzzer allows, are libFuzzer's own byte
// mutation. Then every checksum that can be known without decoding is made
// true again (sound_checksums.h). In the checksum-checked preset a mutated
// header thus reaches the rules behind its CRC, and corpus files keep sound
// checksums, so they replay against the release helper as they are. One
// mutation in eight keeps the checksums it has, so that the checksum rules
// stay reached in that preset too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive_mutator.h"
#include "sound_checksums.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed)
{
    std::vector<std::uint8_t> archive(data, data + size);
    const unsigned choice = seed >> 3;
    if (choice % 3 == 0 || !archive_mutator::mutate(archive, choice / 3) || archive.size() > max_size) {
        size = LLVMFuzzerMutate(data, size, max_size);
        archive.assign(data, data + size);
    }
    if (seed % 8 != 0)
        sound_checksums::repair(archive);
    if (!archive.empty())
        std::memcpy(data, archive.data(), archive.size());
    return archive.size();
}
