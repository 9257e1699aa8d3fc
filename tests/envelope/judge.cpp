// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#include "envelope/judge.h"

#include <cstdio>
#include <iterator>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "common/seven_format.h"
#include "envelope/envelope.h"

// Stores the bytes in a temporary file, runs check_envelope on its descriptor and returns the
// verdict that the shorter helpers below reduce to a yes or a rule. Writing with pwrite leaves the
// file offset at 0, which is checked before and after the call. seven_envelope::bytes builds 7-Zip
// input for the same path.
fault envelope_fault(const byte_vector& bytes, std::uint64_t claimed_size)
{
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
    if (!file) {
        ADD_FAILURE() << "no temporary file";
        return refuse(fault_rule::envelope_read);
    }
    const int fd = fileno(file.get());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            ADD_FAILURE() << "cannot write the temporary file";
            return refuse(fault_rule::envelope_read);
        }
        done += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    const fault judged = check_envelope(fd, claimed_size);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "check_envelope moved the file offset";
    return judged;
}

fault envelope_fault(const byte_vector& bytes)
{
    return envelope_fault(bytes, bytes.size());
}

bool envelope_accepts(const byte_vector& bytes)
{
    return static_cast<bool>(envelope_fault(bytes));
}

fault_rule envelope_rule(const byte_vector& bytes)
{
    return envelope_fault(bytes).rule;
}

byte_vector seven_envelope::bytes() const
{
    byte_writer w;
    w.raw(byte_vector(std::begin(seven_signature), std::end(seven_signature))).u8(major).u8(minor).u32le(0);
    const std::uint64_t next_offset = packed.size() + extra_next_offset;
    // A negative delta works through unsigned wraparound: 4 bytes with a delta of -1 give 4 +
    // (2^64 - 1), which is 3.
    const std::uint64_t next_size = next.size() + static_cast<std::uint64_t>(next_size_delta);
    w.u64le(next_offset).u64le(next_size).u32le(crc32_of(next) ^ (bad_next_crc ? 1u : 0u));
    // The start header CRC is patched in last because it covers the offset, size and next CRC just
    // written; a wrong next CRC therefore still sits under a matching start CRC.
    put_u32le(w.bytes, seven_at_start_header_crc,
              crc32_of(w.bytes.data() + seven_at_next_header_offset, seven_start_header_bytes) ^ (bad_start_crc ? 1u : 0u));
    w.raw(packed).raw(next).raw(trailing);
    return w.bytes;
}
