// Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
// The C interface over the C++ one: options translated, the result copied
// into strings of malloc's, and no exception let out.

#include "host/host_c.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "host/host.h"

namespace {

using velmora::reason;
using velmora::status;

// The C and C++ enumerations must agree number for number, because velmora_extract and the name
// functions cast between them without a table. A value inserted in the middle of one side shifts
// those after it and stops the build here.
static_assert(static_cast<int>(status::extracted) == VELMORA_STATUS_EXTRACTED);
static_assert(static_cast<int>(status::refused) == VELMORA_STATUS_REFUSED);
static_assert(static_cast<int>(status::resource_limit) == VELMORA_STATUS_RESOURCE_LIMIT);
static_assert(static_cast<int>(status::timed_out) == VELMORA_STATUS_TIMED_OUT);
static_assert(static_cast<int>(status::protocol_error) == VELMORA_STATUS_PROTOCOL_ERROR);
static_assert(static_cast<int>(status::destination_exists) == VELMORA_STATUS_DESTINATION_EXISTS);
static_assert(static_cast<int>(status::cancelled) == VELMORA_STATUS_CANCELLED);
static_assert(static_cast<int>(status::system_error) == VELMORA_STATUS_SYSTEM_ERROR);
static_assert(static_cast<int>(status::crashed) == VELMORA_STATUS_CRASHED);
// Upper bound for velmora_status_name. The assertions do not notice a status appended after
// crashed, so this must move with it, or the new value's name comes back as "".
constexpr int last_status = VELMORA_STATUS_CRASHED;

static_assert(static_cast<int>(reason::none) == VELMORA_REASON_NONE);
static_assert(static_cast<int>(reason::limits) == VELMORA_REASON_LIMITS);
static_assert(static_cast<int>(reason::usage) == VELMORA_REASON_USAGE);
static_assert(static_cast<int>(reason::input) == VELMORA_REASON_INPUT);
static_assert(static_cast<int>(reason::envelope) == VELMORA_REASON_ENVELOPE);
static_assert(static_cast<int>(reason::names) == VELMORA_REASON_NAMES);
static_assert(static_cast<int>(reason::staging) == VELMORA_REASON_STAGING);
static_assert(static_cast<int>(reason::reader_memory) == VELMORA_REASON_READER_MEMORY);
static_assert(static_cast<int>(reason::reader_open) == VELMORA_REASON_READER_OPEN);
static_assert(static_cast<int>(reason::header) == VELMORA_REASON_HEADER);
static_assert(static_cast<int>(reason::format) == VELMORA_REASON_FORMAT);
static_assert(static_cast<int>(reason::entry_kind) == VELMORA_REASON_ENTRY_KIND);
static_assert(static_cast<int>(reason::size_limit) == VELMORA_REASON_SIZE_LIMIT);
static_assert(static_cast<int>(reason::ratio_limit) == VELMORA_REASON_RATIO_LIMIT);
static_assert(static_cast<int>(reason::path) == VELMORA_REASON_PATH);
static_assert(static_cast<int>(reason::create) == VELMORA_REASON_CREATE);
static_assert(static_cast<int>(reason::content) == VELMORA_REASON_CONTENT);
static_assert(static_cast<int>(reason::end_marker) == VELMORA_REASON_END_MARKER);
static_assert(static_cast<int>(reason::unknown) == VELMORA_REASON_UNKNOWN);
static_assert(static_cast<int>(reason::no_space) == VELMORA_REASON_NO_SPACE);
// Must stay the highest reason, for the range checks in velmora_reason_name and velmora_sentence.
constexpr int last_reason = VELMORA_REASON_NO_SPACE;

constexpr std::uint32_t default_timeout_ms = 60'000;
constexpr std::uint32_t default_progress_interval_ms = 250;

// The result belongs to the caller and goes back through std::free. The extra byte is the
// terminator: "path" takes 5 bytes and an empty string 1, so null means only that memory ran out.
char* copy_of(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Overwrites the string pointers without freeing them, so a result used before must pass through
// velmora_result_free first.
void clear(velmora_result* out)
{
    *out = velmora_result{};
    // Zero is VELMORA_STATUS_EXTRACTED, so a result left merely zeroed by an early return would
    // read as success.
    out->status = VELMORA_STATUS_SYSTEM_ERROR;
}

} // namespace

extern "C" {

void velmora_options_init(velmora_options* options)
{
    if (options == nullptr)
        return;
    *options = velmora_options{};
    options->timeout_ms = default_timeout_ms;
    options->progress_interval_ms = default_progress_interval_ms;
}

// Returns 0 whenever extract_to delivered a result, refusals and crashes included, so callers must
// still read result->status. With -1, errno is set and a non-null result holds only what clear put
// there.
int velmora_extract(const velmora_options* options, const char* archive, const char* destination,
                    velmora_result* result)
{
    if (result != nullptr)
        clear(result);
    if (archive == nullptr || destination == nullptr || result == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Declared outside the try block because options may point to it for the rest of the call.
    velmora_options defaults;
    if (options == nullptr) {
        velmora_options_init(&defaults);
        options = &defaults;
    }
    try {
        velmora::helper_options cpp;
        cpp.helper = options->helper != nullptr ? options->helper : velmora_default_helper();
        cpp.deadline = std::chrono::milliseconds(options->timeout_ms);
        // The pointer is handed on, not the flag's value, so the flag must outlive the call and
        // can be raised during it.
        cpp.cancel = options->cancel;
        cpp.explain = options->explain != 0;
        cpp.follow_archive_link = options->follow_archive_link != 0;
        cpp.dash_is_standard_input = options->dash_is_standard_input != 0;
        if (options->progress != nullptr) {
            const velmora_progress_callback callback = options->progress;
            void* const context = options->progress_context;
            // The sample handed to the callback lives only for that call, so the callback must
            // copy what it wants to keep. It must not throw, as on_progress requires.
            cpp.on_progress = [callback, context](const velmora::progress& sample) {
                const velmora_progress copy{sample.archive_size, sample.archive_read, sample.bytes_written};
                callback(&copy, context);
            };
            // An interval of 0 becomes 1 ms; 250 stays 250.
            cpp.progress_interval
                = std::chrono::milliseconds(options->progress_interval_ms == 0 ? 1 : options->progress_interval_ms);
        }
        const velmora::result r = velmora::extract_to(cpp, archive, destination);
        // All three copies are made before any field of result is written, so a failed one leaves
        // no half-filled result. Freeing the null ones is harmless.
        char* sentence = copy_of(r.sentence);
        char* detail = copy_of(r.detail);
        char* explanation = copy_of(r.explanation);
        if (sentence == nullptr || detail == nullptr || explanation == nullptr) {
            std::free(sentence);
            std::free(detail);
            std::free(explanation);
            errno = ENOMEM;
            return -1;
        }
        // Nothing from here on can fail, and the three strings now belong to the caller.
        result->status = static_cast<velmora_status>(r.outcome);
        result->reason = static_cast<velmora_reason>(r.why);
        result->signal = r.signal;
        result->error = r.error;
        result->entries = r.totals.entries;
        result->files = r.totals.files;
        result->bytes = r.totals.bytes;
        result->sentence = sentence;
        result->detail = detail;
        result->explanation = explanation;
        return 0;
    } catch (...) { // std::bad_alloc is the only one the library lets out
        errno = ENOMEM;
        return -1;
    }
}

// Frees the strings, not the struct, which stays the caller's. Nulling the pointers makes a second
// call harmless.
void velmora_result_free(velmora_result* result)
{
    if (result == nullptr)
        return;
    std::free(result->sentence);
    std::free(result->detail);
    std::free(result->explanation);
    result->sentence = nullptr;
    result->detail = nullptr;
    result->explanation = nullptr;
}

const char* velmora_status_name(int value)
{
    // Checked as an int before the cast: crashed is 8, so 9 and -1 both give "".
    if (value < 0 || value > last_status)
        return "";
    return velmora::status_name(static_cast<status>(value));
}

const char* velmora_reason_name(int value)
{
    if (value < 0 || value > last_reason)
        return "";
    return velmora::reason_name(static_cast<reason>(value));
}

const char* velmora_sentence(int value)
{
    // An empty answer does not prove the value out of range: none (0), unknown (18) and no_space
    // (19) pass this check and have no sentence either.
    if (value < 0 || value > last_reason)
        return "";
    return velmora::sentence_of(static_cast<reason>(value));
}

// The path velmora_extract uses when options->helper is null; it is fixed at build time and must
// not be freed.
const char* velmora_default_helper(void)
{
    return VELMORA_LIBRARY_HELPER;
}

const char* velmora_version(void)
{
    return VELMORA_LIBRARY_VERSION;
}

} // extern "C"
