// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs check_envelope over bytes held in an anonymous file, the way the
// driver hands it the snapshot: a read-only view of a regular file whose file
// offset is 0. A moved offset fails the calling test.

#include <cstdint>
#include <vector>

#include "builders/bytes.h"
#include "common/fault.h"
#include "support/faults.h"

[[nodiscard]] fault envelope_fault(const byte_vector& bytes);
// The same with a size that may claim more than the file holds, so that a
// read past the file's end fails as an I/O error would.
[[nodiscard]] fault envelope_fault(const byte_vector& bytes, std::uint64_t claimed_size);
[[nodiscard]] bool envelope_accepts(const byte_vector& bytes);
// The rule that refused the bytes; none when they were accepted.
[[nodiscard]] fault_rule envelope_rule(const byte_vector& bytes);

// A minimal 7-Zip archive: the 32-byte signature header, packed bytes, then
// the next header, with every size and CRC right unless a knob says otherwise.
struct seven_envelope {
    std::uint8_t major = 0;
    std::uint8_t minor = 4;
    byte_vector packed = {'a', 'b', 'c'};            // between the signature header and the next header
    byte_vector next = {0x01, 0x04, 0x06, 0x00};     // next header bytes (not parsed here)
    std::uint64_t extra_next_offset = 0;             // added to the true NextHeaderOffset
    std::int64_t next_size_delta = 0;                // added to the true NextHeaderSize
    bool bad_start_crc = false;
    bool bad_next_crc = false;
    byte_vector trailing;                            // after the next header

    [[nodiscard]] byte_vector bytes() const;
};
