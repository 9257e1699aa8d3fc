// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The path key through ICU: strict UTF-8, canonical caseless folding, width
// folding and NFC (path_key.h).

#include "paths/path_key.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace {

// The input is at most max_key_bytes of UTF-8, so at most as many UTF-16
// units. Canonical decomposition expands text by at most four times and full
// case folding maps a code point to at most three, so these buffers hold
// every intermediate form; should ICU ever need more it reports an overflow
// and the key is refused.
constexpr std::size_t max_input_units = max_key_bytes;
constexpr std::size_t decomposition_factor = 4;
constexpr std::size_t folding_factor = 3;
constexpr std::size_t max_decomposed_units = max_input_units * decomposition_factor;
constexpr std::size_t max_folded_units = max_decomposed_units * folding_factor;
// The key's UTF-16 form is never longer than its UTF-8 form, so a final form
// of more than max_key_bytes units is over the byte limit as well.
constexpr std::size_t max_key_units = max_key_bytes;

static_assert(max_folded_units <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));

// ICU counts in int32_t; every buffer here is far below its maximum.
template <std::size_t N>
constexpr std::int32_t capacity_of(const UChar (&)[N])
{
    static_assert(N <= max_folded_units);
    return static_cast<std::int32_t>(N);
}

// Every character whose decomposition is <wide> or <narrow> is the ideographic
// space or lies in the Halfwidth and Fullwidth Forms block (a test holds this
// against the whole of the character database), so the property is looked up
// only there.
constexpr bool may_have_width_form(UChar32 c)
{
    return c == 0x3000 || (c >= 0xFF00 && c <= 0xFFEF);
}

// Normalises in with normalizer (NFD or NFC) into out, unless the quick
// check finds it normalised already; result and result_length name whichever
// buffer holds the normalised form.
bool normalise(const UNormalizer2* normalizer, const UChar* in, std::int32_t in_length, UChar* out,
               std::int32_t capacity, const UChar*& result, std::int32_t& result_length)
{
    UErrorCode status = U_ZERO_ERROR;
    if (unorm2_spanQuickCheckYes(normalizer, in, in_length, &status) == in_length && U_SUCCESS(status)) {
        result = in;
        result_length = in_length;
        return true;
    }
    status = U_ZERO_ERROR;
    result_length = unorm2_normalize(normalizer, in, in_length, out, capacity, &status);
    result = out;
    return U_SUCCESS(status);
}

// Replaces every character whose decomposition is <wide> or <narrow> by that
// decomposition: full-width Latin becomes ASCII, half-width katakana and their
// sound marks the standard forms. Every such mapping is one code point.
bool fold_width(const UChar* in, std::int32_t in_length, UChar* out, std::int32_t capacity, std::int32_t& out_length)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* compatibility = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status))
        return false;

    std::int32_t i = 0;
    std::int32_t o = 0;
    while (i < in_length) {
        UChar32 c;
        U16_NEXT(in, i, in_length, c);
        if (c < 0x80) {
            // ASCII has no width forms; most path bytes take this path.
            if (o == capacity)
                return false;
            out[o++] = static_cast<UChar>(c);
            continue;
        }
        if (may_have_width_form(c)
            && (u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_WIDE
                || u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE) == U_DT_NARROW)) {
            UChar mapping[U16_MAX_LENGTH * 4];
            const std::int32_t n = unorm2_getRawDecomposition(compatibility, c, mapping, capacity_of(mapping), &status);
            if (U_FAILURE(status) || n <= 0 || n > capacity - o)
                return false;
            std::copy_n(mapping, n, out + o);
            o += n;
        } else {
            const std::int32_t n = U16_LENGTH(c);
            if (n > capacity - o)
                return false;
            U16_APPEND_UNSAFE(out, o, c);
        }
    }
    out_length = o;
    return true;
}

} // namespace

bool fold_path_key(const char* path, char* out, std::size_t& length)
{
    // Bounded search for the end: nothing past max_key_bytes + 1 is read.
    std::size_t n = 0;
    while (n <= max_key_bytes && path[n] != '\0')
        ++n;
    if (n > max_key_bytes)
        return false;

    // The working forms take about 330 KB. They are static rather than on the
    // stack so that a call made late, close to the address-space limit, cannot
    // fault on stack growth; the helper has one thread.
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        return false;

    // Pure ASCII, as most paths are: both normal forms leave it unchanged,
    // full case folding maps only A to Z (to a to z) and no ASCII character
    // has a width form, so the passes below would yield exactly this key.
    // Taken after the instances above, so that a missing normaliser fails
    // every path alike.
    if (std::all_of(path, path + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] - 'A' + 'a') : path[i];
        out[n] = '\0';
        length = n;
        return true;
    }

    // Strict conversion: without a substitution character ICU refuses
    // overlong forms, encoded surrogates, truncated sequences and bytes that
    // can never start a sequence (the tests pin each).
    static UChar input[max_input_units];
    std::int32_t input_length = 0;
    u_strFromUTF8(input, capacity_of(input), &input_length, path, static_cast<std::int32_t>(n), &status);
    if (U_FAILURE(status))
        return false;

    // Most non-ASCII names are NFC, already folded and free of width forms
    // (lower-case accented letters, most scripts without case): the passes
    // below give such a name back unchanged, so its key is its own bytes.
    // No character that is its own case folding decomposes into anything
    // folding would change (the exhaustive test holds this against the
    // whole character database), so this skips two normalisations.
    static UChar folded[max_folded_units];
    {
        UErrorCode quick = U_ZERO_ERROR;
        if (unorm2_spanQuickCheckYes(nfc, input, input_length, &quick) == input_length && U_SUCCESS(quick)
            && std::none_of(input, input + input_length, [](UChar u) { return may_have_width_form(u); })) {
            const std::int32_t same_length = u_strFoldCase(folded, capacity_of(folded), input, input_length,
                                                           U_FOLD_CASE_DEFAULT, &quick);
            if (U_SUCCESS(quick) && same_length == input_length && std::equal(input, input + input_length, folded)) {
                std::memcpy(out, path, n);
                out[n] = '\0';
                length = n;
                return true;
            }
        }
    }

    // Unicode's canonical caseless match: NFD, full case folding, NFD again.
    // Folding a decomposed string folds every mark apart from its base; the
    // second NFD puts back in canonical order what folding moved (the iota
    // subscript U+0345, of combining class 240, folds to U+03B9, a starter).
    // Composing first instead would fold some names differently from their
    // canonical equivalents (U+1F80 U+0302 against U+1F00 U+0302 U+03B9).
    static UChar decomposed_buffer[max_decomposed_units];
    const UChar* decomposed = nullptr;
    std::int32_t decomposed_length = 0;
    if (!normalise(nfd, input, input_length, decomposed_buffer, capacity_of(decomposed_buffer), decomposed,
                   decomposed_length))
        return false;

    // Full, locale-independent case folding; it may expand (U+00DF to "ss").
    const std::int32_t folded_length =
        u_strFoldCase(folded, capacity_of(folded), decomposed, decomposed_length, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status))
        return false;

    static UChar caseless_buffer[max_folded_units];
    const UChar* caseless = nullptr;
    std::int32_t caseless_length = 0;
    if (!normalise(nfd, folded, folded_length, caseless_buffer, capacity_of(caseless_buffer), caseless,
                   caseless_length))
        return false;

    // Width forms are rare: a key without a candidate skips the pass. No
    // surrogate unit lies in the candidate ranges, so units can be scanned.
    // The caseless form is already folded: a width form's own folding (a
    // full-width capital to a full-width small letter) happened above, and
    // every width mapping of a folded character is a folded character.
    static UChar narrowed_buffer[max_folded_units];
    const UChar* narrowed = caseless;
    std::int32_t narrowed_length = caseless_length;
    if (std::any_of(caseless, caseless + caseless_length, [](UChar u) { return may_have_width_form(u); })) {
        if (!fold_width(caseless, caseless_length, narrowed_buffer, capacity_of(narrowed_buffer), narrowed_length))
            return false;
        narrowed = narrowed_buffer;
    }

    // The final composition (NFC): one spelling of the key, and shorter
    // keys. Composition is a function of the canonical form, so names equal
    // under canonical caseless match still meet; it also puts a mark that
    // width folding produced (a half-width sound mark) in order and composes
    // it. The final form must fit max_key_units: a longer one is over the
    // byte limit as well, whichever buffer holds it.
    static UChar key_buffer[max_key_units];
    const UChar* key = nullptr;
    std::int32_t key_length = 0;
    if (!normalise(nfc, narrowed, narrowed_length, key_buffer, capacity_of(key_buffer), key, key_length)
        || static_cast<std::size_t>(key_length) > max_key_units)
        return false;

    std::int32_t bytes = 0;
    u_strToUTF8(out, static_cast<std::int32_t>(max_key_bytes + 1), &bytes, key, key_length, &status);
    if (U_FAILURE(status) || bytes < 0 || static_cast<std::size_t>(bytes) > max_key_bytes)
        return false;
    out[bytes] = '\0';
    length = static_cast<std::size_t>(bytes);
    return true;
}

bool preload_path_folding()
{
    // Full-width A, e with a combining acute, sharp s: the NFC and NFD
    // normalisers, case folding and width decomposition. Debian links ICU's
    // data into libicudata, so nothing is opened either way; an ICU built to
    // read its data from a file would open it here rather than on the first
    // path.
    static constexpr char sample[] = "\xEF\xBC\xA1" "e\xCC\x81" "\xC3\x9F";
    static char key[max_key_bytes + 1];
    std::size_t length = 0;
    return fold_path_key(sample, key, length);
}
