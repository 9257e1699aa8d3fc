// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// Entry names through libarchive's conversions, whatever errno holds. The
// input is a format byte and a list of names, one per line (a name ending in
// '/' is a directory); the test builders make a sound RAR5 or RAR4 archive of
// exactly those entries (stored files, right CRCs), and the helper's phases
// run on it as in fuzz_extract, with errno set to ENOMEM as extraction
// begins and after every entry, the state in which libarchive 3.6.2 ends the
// process when a name fails to convert. The run must end with its outcome:
// an exit inside the run is what libFuzzer reports here. RAR5 stores names as
// UTF-8 that nothing checks; RAR4 as bytes or, with its Unicode flag, as
// bytes followed by an encoded UTF-16 form (the builder sets the flag for a
// name with a byte above 0x7F). 7-Zip stores names as UTF-16LE units, which
// libarchive converts into the locale's charset: here each name's bytes are
// taken as units as they stand (lone surrogates, noncharacters and zeros
// included), the records all without a stream, so that the name audit's
// refusals and libarchive's conversion of what it accepts are both reached.
//
// Format byte: bit 0 RAR4 instead of RAR5; bit 1 a version record on every
// RAR5 file (libarchive converts the name again to append ";N"); bit 2
// 7-Zip instead of either.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "builders/rar4_builder.h"
#include "builders/rar5_builder.h"
#include "builders/seven_archive.h"
#include "builders/seven_header.h"
#include "common/entry_names.h"
#include "confined.h"
#include "driver/run.h"
#include "paths/registry.h"

namespace {

constexpr std::size_t max_names = 32;

// A 7-Zip archive of records without a stream, named by the units of each
// line (a line ending in '/' is a directory, the rest empty files).
byte_vector seven_archive_of(std::string_view names)
{
    std::vector<std::uint16_t> units;
    std::vector<bool> files;
    std::size_t start = 0;
    for (std::size_t count = 0; count < max_names && start <= names.size(); ++count) {
        std::size_t end = names.find('\n', start);
        if (end == std::string_view::npos)
            end = names.size();
        std::string_view name = names.substr(start, end - start);
        start = end + 1;
        const bool directory = name.size() > 1 && name.back() == '/';
        if (directory)
            name.remove_suffix(1);
        for (std::size_t i = 0; i + 1 < name.size(); i += 2)
            units.push_back(static_cast<std::uint16_t>(static_cast<std::uint8_t>(name[i]) | (static_cast<std::uint8_t>(name[i + 1]) << 8)));
        units.push_back(0);
        files.push_back(!directory);
    }
    // Every record is empty; kEmptyFile makes the files files, its zeros directories.
    const std::size_t n = files.size();
    byte_vector empty_stream((n + 7) / 8, 0);
    byte_vector empty_file((n + 7) / 8, 0);
    for (std::size_t i = 0; i < n; ++i) {
        empty_stream[i / 8] = static_cast<std::uint8_t>(empty_stream[i / 8] | (0x80u >> (i % 8)));
        if (files[i])
            empty_file[i / 8] = static_cast<std::uint8_t>(empty_file[i / 8] | (0x80u >> (i % 8)));
    }
    seven::files_info info;
    info.count = n;
    info.properties = {seven::property{.type = seven::id_empty_stream, .data = empty_stream, .size = std::nullopt},
                       seven::property{.type = seven::id_empty_file, .data = empty_file, .size = std::nullopt},
                       seven::name_units(units)};
    seven::header header;
    header.sections = {seven::files_section(info)};
    seven_archive::layout layout;
    layout.next_header = seven::write(header);
    return seven_archive::whole(layout);
}

byte_vector archive_of(const std::uint8_t* data, std::size_t size)
{
    if ((data[0] & 4) != 0)
        return seven_archive_of(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const bool rar4 = (data[0] & 1) != 0;
    const bool versioned = (data[0] & 2) != 0;
    rar4_archive four;
    rar5_archive five;
    const std::string_view names(reinterpret_cast<const char*>(data + 1), size - 1);
    std::size_t start = 0;
    for (std::size_t count = 0; count < max_names && start <= names.size(); ++count) {
        std::size_t end = names.find('\n', start);
        if (end == std::string_view::npos)
            end = names.size();
        std::string_view name = names.substr(start, end - start);
        start = end + 1;
        if (name.empty())
            continue;
        const bool directory = name.size() > 1 && name.back() == '/';
        if (directory)
            name.remove_suffix(1);
        const std::string contents = std::to_string(count);
        if (rar4) {
            if (directory)
                four.dir(name);
            else
                four.file(name, contents);
        } else if (directory) {
            five.dir(name);
        } else if (versioned) {
            byte_vector version = vint_bytes(0);
            const byte_vector number = vint_bytes(count + 1);
            version.insert(version.end(), number.begin(), number.end());
            rar5_file_options options;
            options.extra = rar5_record(rar5::record_version, version);
            five.file(name, contents, options);
        } else {
            five.file(name, contents);
        }
    }
    return rar4 ? four.bytes() : five.bytes();
}

// errno as an earlier, handled allocation failure would leave it.
void out_of_memory_begin(void*, run_phase phase)
{
    if (phase == run_phase::extract)
        errno = ENOMEM;
}

void out_of_memory_after(void*, entry_step)
{
    errno = ENOMEM;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_confinement::initialize(*argc, *argv, true, fuzz_confinement::limits_as_the_helper);
    if (!keep_entry_names())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const byte_vector archive = archive_of(data, size);
    const int snapshot = fuzz_confinement::snapshot_of(archive.data(), archive.size());
    forget_all();
    run_hooks hooks;
    hooks.phase_begin = out_of_memory_begin;
    hooks.entries.step_end = out_of_memory_after;
    run_request request;
    request.confined_by_caller = true;
    request.snapshot_fd = snapshot;
    request.staging_fd = fuzz_confinement::staging();
    request.hooks = &hooks;
    run_counts counts;
    const run_outcome outcome = run_phases(request, counts);
    if (outcome == refusal::input || outcome == refusal::staging)
        std::abort();
    forget_all();
    fuzz_confinement::clean();
    return 0;
}
