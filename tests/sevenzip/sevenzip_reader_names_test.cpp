// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// What libarchive 3.6.2 makes of the UTF-16 names the audit reads: it
// composes them (its own NFC) while converting them to UTF-8, so a name on
// disk may be spelled otherwise than the audited one. That is safe only if
// the two are canonically equivalent: the registry's keys do not tell
// canonical equivalents apart, and no composition yields a separator, a dot
// or a backslash. This holds it over the character database: every code
// point alone, and before one mark of each combining class.

#include "builders/seven_archive.h"
#include "builders/seven_header.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace {

std::u16string nfd(const std::u16string& s)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    std::u16string out(s.size() * 4 + 16, u'\0');
    const std::int32_t length = unorm2_normalize(n, s.data(), static_cast<std::int32_t>(s.size()), out.data(),
                                                 static_cast<std::int32_t>(out.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string from_utf8(const char* s)
{
    UErrorCode status = U_ZERO_ERROR;
    std::u16string out(std::char_traits<char>::length(s) + 1, u'\0');
    std::int32_t n = 0;
    u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &n, s, -1, &status);
    if (U_FAILURE(status))
        return u"<invalid UTF-8>";
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void append(std::u16string& s, UChar32 c)
{
    UChar units[2];
    std::int32_t n = 0;
    U16_APPEND_UNSAFE(units, n, c);
    s.append(units, units + n);
}

// A plain 7-Zip archive of empty files under these names.
byte_vector empty_files(const std::vector<std::u16string>& names)
{
    const std::uint64_t n = names.size();
    byte_vector all_set((n + 7) / 8, 0xFF);
    byte_vector name_data{0x00};
    for (const std::u16string& name : names) {
        for (const char16_t u : name) {
            name_data.push_back(static_cast<std::uint8_t>(u));
            name_data.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        name_data.push_back(0);
        name_data.push_back(0);
    }
    seven::files_info files;
    files.count = n;
    files.properties = {seven::property{.type = seven::id_empty_stream, .data = all_set, .size = std::nullopt},
                        seven::property{.type = seven::id_empty_file, .data = all_set, .size = std::nullopt},
                        seven::property{.type = seven::id_name, .data = name_data, .size = std::nullopt}};
    seven_archive::layout l;
    l.next_header = seven::write(seven::header{.sections = {seven::files_section(files)}});
    return seven_archive::whole(l);
}

struct reader_free {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Reads the archive with libarchive and counts the names whose UTF-8 form
// is not canonically equivalent to the name written.
std::size_t apart_in(const std::vector<std::u16string>& names)
{
    const byte_vector bytes = empty_files(names);
    const std::unique_ptr<archive, reader_free> reader(archive_read_new());
    EXPECT_EQ(archive_read_support_format_7zip(reader.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_read_open_memory(reader.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
    std::size_t apart = 0;
    std::size_t i = 0;
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        const char* path = archive_entry_pathname_utf8(entry);
        if (r != ARCHIVE_OK || path == nullptr || nfd(from_utf8(path)) != nfd(names[i])) {
            if (++apart <= 5) {
                std::string units;
                for (const char16_t u : names[i])
                    units += " " + std::to_string(static_cast<unsigned>(u));
                ADD_FAILURE() << "not canonically equivalent after the reader:" << units;
            }
        }
        ++i;
    }
    EXPECT_EQ(r, ARCHIVE_EOF);
    EXPECT_EQ(i, names.size());
    return apart;
}

TEST(SevenReaderNames, ComposedNamesStayCanonicallyEquivalent)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::vector<UChar32> marks;
    bool seen[256] = {};
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const std::uint8_t ccc = u_getCombiningClass(c);
        if (ccc != 0 && !seen[ccc]) {
            seen[ccc] = true;
            marks.push_back(c);
        }
    }
    // Bases the reader may compose with a mark: those with a canonical
    // decomposition, marks themselves, and every character that begins a
    // decomposition. Hangul syllables compose with trailing jamo by rule:
    // every 28th (each LV syllable) stands for them.
    std::vector<bool> base(0x110000, false);
    for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c))
            continue;
        std::u16string alone;
        append(alone, c);
        const std::u16string decomposed = nfd(alone);
        if (c >= 0xAC00 && c <= 0xD7A3) {
            base[static_cast<std::size_t>(c)] = (c - 0xAC00) % 28 == 0;
            continue;
        }
        if (decomposed != alone || u_getCombiningClass(c) != 0) {
            base[static_cast<std::size_t>(c)] = true;
            UChar32 first;
            U16_GET_UNSAFE(decomposed.data(), 0, first);
            base[static_cast<std::size_t>(first)] = true;
        }
    }
    std::vector<std::u16string> batch;
    std::size_t apart = 0;
    std::size_t names = 0;
    auto add = [&](std::u16string name) {
        batch.push_back(std::move(name));
        if (batch.size() == 100'000) {
            apart += apart_in(batch);
            names += batch.size();
            batch.clear();
        }
    };
    for (UChar32 c = 1; c <= 0x10FFFF; ++c) {
        if (U_IS_SURROGATE(c))
            continue;
        std::u16string alone;
        append(alone, c);
        add(alone);
        if (!base[static_cast<std::size_t>(c)])
            continue;
        for (const UChar32 m : marks) {
            std::u16string pair = alone;
            append(pair, m);
            add(pair);
        }
    }
    if (!batch.empty()) {
        apart += apart_in(batch);
        names += batch.size();
    }
    std::printf("[ reader names ] %zu names, %zu apart\n", names, apart);
    EXPECT_EQ(apart, 0u);
}

} // namespace
