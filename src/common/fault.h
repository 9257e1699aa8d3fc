// Copyright 2026 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
#pragma once

// Which rule refused, inside the program. Every judgement of the archive (the
// envelope walks, the 7-Zip audit, the path policy, the registry and the
// extraction) returns a fault: either passed, or the one rule that refused
// together with the entry it concerns. The driver still prints only the fixed
// sentence of the refusing phase (common/refusal.h); a fault never reaches
// the host or the streams. It exists so that tests can prove which rule
// refused a row and so that a diagnostic tool can name it. The driver's own
// phases (limits, usage, snapshot and staging admission) judge no archive
// rule and leave none, but for the one rule of the process itself: the
// archive reader it runs with is not a release the checks are proven
// against (reader.version, in the limits phase).
//
// The interface:
//   fault_rule         one enumerator per rule, named <module>_<rule>
//   rule_name(rule)    its stable short name, "<module>.<rule>"
//   fault              rule, entry, earlier; converts to true when passed
//   refuse(rule)       a fault of that rule without an entry
//   passed             the fault of a judgement that refused nothing

#include <cstdint>

// The rules, each as X(enumerator, "module.rule"). The names are stable:
// tools and tests may print and compare them.
#define VELMORA_FAULT_RULES(X) \
    X(none, "none") \
    /* the process: the archive reader the checks are proven against */ \
    X(reader_version, "reader.version") \
    /* envelope: dispatch and the 7-Zip signature header */ \
    X(envelope_read, "envelope.read") \
    X(envelope_short, "envelope.short") \
    X(envelope_signature, "envelope.signature") \
    X(envelope_marker_only, "envelope.marker_only") \
    X(seven_start_short, "seven_start.short") \
    X(seven_start_version, "seven_start.version") \
    X(seven_start_crc, "seven_start.crc") \
    X(seven_start_next_offset, "seven_start.next_offset") \
    X(seven_start_trailing, "seven_start.trailing") \
    X(seven_start_next_size, "seven_start.next_size") \
    X(seven_start_next_crc, "seven_start.next_crc") \
    /* envelope: the RAR4 walk */ \
    X(rar4_truncated, "rar4.truncated") \
    X(rar4_head_size, "rar4.head_size") \
    X(rar4_memory, "rar4.memory") \
    X(rar4_prefix_changed, "rar4.prefix_changed") \
    X(rar4_header_crc, "rar4.header_crc") \
    X(rar4_data_overrun, "rar4.data_overrun") \
    X(rar4_end_not_last, "rar4.end_not_last") \
    X(rar4_no_files, "rar4.no_files") \
    X(rar4_no_end, "rar4.no_end") \
    X(rar4_end_flags, "rar4.end_flags") \
    X(rar4_main_flags, "rar4.main_flags") \
    X(rar4_encrypted_headers, "rar4.encrypted_headers") \
    X(rar4_file_short, "rar4.file_short") \
    X(rar4_file_count, "rar4.file_count") \
    X(rar4_file_flags, "rar4.file_flags") \
    X(rar4_file_encrypted, "rar4.file_encrypted") \
    X(rar4_large_short, "rar4.large_short") \
    X(rar4_name_size, "rar4.name_size") \
    X(rar4_block_type, "rar4.block_type") \
    /* envelope: the RAR5 walk */ \
    X(rar5_truncated, "rar5.truncated") \
    X(rar5_header_size_vint, "rar5.header_size_vint") \
    X(rar5_header_size, "rar5.header_size") \
    X(rar5_memory, "rar5.memory") \
    X(rar5_size_changed, "rar5.size_changed") \
    X(rar5_header_crc, "rar5.header_crc") \
    X(rar5_data_overrun, "rar5.data_overrun") \
    X(rar5_end_not_last, "rar5.end_not_last") \
    X(rar5_no_files, "rar5.no_files") \
    X(rar5_no_end, "rar5.no_end") \
    X(rar5_common_fields, "rar5.common_fields") \
    X(rar5_extra_size_vint, "rar5.extra_size_vint") \
    X(rar5_data_size_vint, "rar5.data_size_vint") \
    X(rar5_split, "rar5.split") \
    X(rar5_extra_size, "rar5.extra_size") \
    X(rar5_main_data, "rar5.main_data") \
    X(rar5_archive_flags, "rar5.archive_flags") \
    X(rar5_file_count, "rar5.file_count") \
    X(rar5_end_flags, "rar5.end_flags") \
    X(rar5_end_data, "rar5.end_data") \
    X(rar5_header_type, "rar5.header_type") \
    X(rar5_encrypted_headers, "rar5.encrypted_headers") \
    X(rar5_fields_gap, "rar5.fields_gap") \
    X(rar5_file_vints, "rar5.file_vints") \
    X(rar5_size_unknown, "rar5.size_unknown") \
    X(rar5_unpacked_size, "rar5.unpacked_size") \
    X(rar5_mtime, "rar5.mtime") \
    X(rar5_data_crc, "rar5.data_crc") \
    X(rar5_name_vints, "rar5.name_vints") \
    X(rar5_name_length, "rar5.name_length") \
    X(rar5_record_size, "rar5.record_size") \
    X(rar5_record_overrun, "rar5.record_overrun") \
    X(rar5_record_type, "rar5.record_type") \
    X(rar5_record_kind, "rar5.record_kind") \
    X(rar5_file_encrypted, "rar5.file_encrypted") \
    X(rar5_locator, "rar5.locator") \
    X(rar5_hash, "rar5.hash") \
    X(rar5_time, "rar5.time") \
    X(rar5_version, "rar5.version") \
    X(rar5_owner, "rar5.owner") \
    X(rar5_record_not_last, "rar5.record_not_last") \
    /* the raw name of a RAR file header */ \
    X(raw_name_length, "raw_name.length") \
    X(raw_name_byte, "raw_name.byte") \
    /* 7-Zip: StreamsInfo */ \
    X(seven_digests_count, "seven_streams.digests_count") \
    X(seven_digests_all_defined, "seven_streams.digests_all_defined") \
    X(seven_digests_vector, "seven_streams.digests_vector") \
    X(seven_digests_values, "seven_streams.digests_values") \
    X(seven_pack_count, "seven_streams.pack_count") \
    X(seven_pack_size_id, "seven_streams.pack_size_id") \
    X(seven_pack_sizes, "seven_streams.pack_sizes") \
    X(seven_pack_truncated, "seven_streams.pack_truncated") \
    X(seven_pack_end, "seven_streams.pack_end") \
    X(seven_coder_count, "seven_streams.coder_count") \
    X(seven_coder_flags, "seven_streams.coder_flags") \
    X(seven_coder_id, "seven_streams.coder_id") \
    X(seven_coder_streams, "seven_streams.coder_streams") \
    X(seven_coder_properties, "seven_streams.coder_properties") \
    X(seven_folder_out_streams, "seven_streams.folder_out_streams") \
    X(seven_bind_pairs, "seven_streams.bind_pairs") \
    X(seven_bind_pair_index, "seven_streams.bind_pair_index") \
    X(seven_packed_index, "seven_streams.packed_index") \
    X(seven_folder_id, "seven_streams.folder_id") \
    X(seven_folder_count, "seven_streams.folder_count") \
    X(seven_folders_external, "seven_streams.folders_external") \
    X(seven_unpack_size_id, "seven_streams.unpack_size_id") \
    X(seven_unpack_sizes, "seven_streams.unpack_sizes") \
    X(seven_unpack_truncated, "seven_streams.unpack_truncated") \
    X(seven_unpack_end, "seven_streams.unpack_end") \
    X(seven_substreams_truncated, "seven_streams.substreams_truncated") \
    X(seven_unpack_streams, "seven_streams.unpack_streams") \
    X(seven_substream_sizes, "seven_streams.substream_sizes") \
    X(seven_substream_digests, "seven_streams.substream_digests") \
    X(seven_substreams_id, "seven_streams.substreams_id") \
    X(seven_substreams_end, "seven_streams.substreams_end") \
    X(seven_streams_empty, "seven_streams.empty") \
    X(seven_streams_truncated, "seven_streams.truncated") \
    X(seven_streams_incomplete, "seven_streams.incomplete") \
    X(seven_pack_twice, "seven_streams.pack_twice") \
    X(seven_unpack_twice, "seven_streams.unpack_twice") \
    X(seven_substreams_order, "seven_streams.substreams_order") \
    X(seven_streams_id, "seven_streams.id") \
    X(seven_streams_last_byte, "seven_streams.last_byte") \
    /* 7-Zip: the header audit */ \
    X(seven_names_size, "seven_header.names_size") \
    X(seven_names_external, "seven_header.names_external") \
    X(seven_name_empty, "seven_header.name_empty") \
    X(seven_names_extra, "seven_header.names_extra") \
    X(seven_name_backslash, "seven_header.name_backslash") \
    X(seven_name_surrogate, "seven_header.name_surrogate") \
    X(seven_name_low_surrogate, "seven_header.name_low_surrogate") \
    X(seven_names_too_few, "seven_header.names_too_few") \
    X(seven_names_unterminated, "seven_header.names_unterminated") \
    X(seven_times_defined, "seven_header.times_defined") \
    X(seven_times_vector, "seven_header.times_vector") \
    X(seven_times_external, "seven_header.times_external") \
    X(seven_times_size, "seven_header.times_size") \
    X(seven_empty_stream, "seven_header.empty_stream") \
    X(seven_empty_file, "seven_header.empty_file") \
    X(seven_anti, "seven_header.anti") \
    X(seven_attributes, "seven_header.attributes") \
    X(seven_names_twice, "seven_header.names_twice") \
    X(seven_kind, "seven_header.kind") \
    X(seven_files_count, "seven_header.files_count") \
    X(seven_files_truncated, "seven_header.files_truncated") \
    X(seven_property_size, "seven_header.property_size") \
    X(seven_property_last, "seven_header.property_last") \
    X(seven_names_missing, "seven_header.names_missing") \
    X(seven_header_id, "seven_header.header_id") \
    X(seven_header_truncated, "seven_header.truncated") \
    X(seven_files_id, "seven_header.files_id") \
    X(seven_header_end, "seven_header.end") \
    /* 7-Zip: reading and decoding the next header */ \
    X(seven_read, "seven_metadata.read") \
    X(seven_memory, "seven_metadata.memory") \
    X(seven_next_size, "seven_metadata.next_size") \
    X(seven_packed_end, "seven_metadata.packed_end") \
    X(seven_next_crc, "seven_metadata.next_crc") \
    X(seven_encoded_id, "seven_metadata.encoded_id") \
    X(seven_encoded_trailing, "seven_metadata.encoded_trailing") \
    X(seven_encoded_shape, "seven_metadata.encoded_shape") \
    X(seven_encoded_body, "seven_metadata.encoded_body") \
    X(seven_decode_reader, "seven_metadata.decode_reader") \
    X(seven_decode_header, "seven_metadata.decode_header") \
    X(seven_decode_size, "seven_metadata.decode_size") \
    X(seven_decode_kind, "seven_metadata.decode_kind") \
    X(seven_decode_encrypted, "seven_metadata.encrypted") \
    X(seven_decode_data, "seven_metadata.decode_data") \
    X(seven_decode_length, "seven_metadata.decode_length") \
    X(seven_decode_end, "seven_metadata.decode_end") \
    /* the path policy */ \
    X(path_null, "path.null") \
    X(path_length, "path.length") \
    X(path_absolute, "path.absolute") \
    X(path_separator, "path.separator") \
    X(path_trailing_slash, "path.trailing_slash") \
    X(path_empty_component, "path.empty_component") \
    X(path_long_component, "path.long_component") \
    X(path_components, "path.components") \
    X(path_dot, "path.dot") \
    /* the registry; earlier names the entry recorded before */ \
    X(registry_fold, "registry.fold") \
    X(registry_capacity, "registry.capacity") \
    X(registry_budget, "registry.budget") \
    X(registry_seed, "registry.seed") \
    X(registry_below_file, "registry.below_file") \
    X(registry_same_key, "registry.same_key") \
    X(registry_file_needed_as_directory, "registry.file_needed_as_directory") \
    X(registry_memory, "registry.memory") \
    /* extraction */ \
    X(extract_reader_memory, "extract.reader_memory") \
    X(extract_reader_open, "extract.reader_open") \
    X(extract_header, "extract.header") \
    X(extract_format, "extract.format") \
    X(extract_entry_kind, "extract.entry_kind") \
    X(extract_symlink, "extract.symlink") \
    X(extract_hardlink, "extract.hardlink") \
    X(extract_device, "extract.device") \
    X(extract_fifo, "extract.fifo") \
    X(extract_socket, "extract.socket") \
    X(extract_entry_encrypted, "extract.entry_encrypted") \
    X(extract_sparse, "extract.sparse") \
    X(extract_unsized, "extract.unsized") \
    X(extract_size, "extract.size") \
    X(extract_ratio, "extract.ratio") \
    X(extract_create, "extract.create") \
    X(extract_sync, "extract.sync") \
    X(extract_directory_data, "extract.directory_data") \
    X(extract_unmatched_check, "extract.unmatched_check") \
    X(extract_data, "extract.data") \
    X(extract_length, "extract.length") \
    X(extract_encrypted, "extract.encrypted") \
    X(extract_data_crc, "extract.data_crc") \
    X(extract_no_entries, "extract.no_entries") \
    X(extract_entry_count, "extract.entry_count") \
    X(extract_encryption, "extract.encryption") \
    X(extract_close, "extract.close")

enum class fault_rule : std::uint16_t {
#define VELMORA_FAULT_ENUMERATOR(rule, name) rule,
    VELMORA_FAULT_RULES(VELMORA_FAULT_ENUMERATOR)
#undef VELMORA_FAULT_ENUMERATOR
};

// The stable short name of a rule, "module.rule"; "none" for none.
[[nodiscard]] constexpr const char* rule_name(fault_rule rule)
{
    switch (rule) {
#define VELMORA_FAULT_NAME(rule, name) \
    case fault_rule::rule: \
        return name;
        VELMORA_FAULT_RULES(VELMORA_FAULT_NAME)
#undef VELMORA_FAULT_NAME
    }
    return "unknown";
}

// The entry a rule concerns, or no_entry. Entries are counted from 0 in the
// order the archive reader yields them: for a RAR walk the file header's
// position among the file headers, for the 7-Zip audit the file record's
// index, for extraction the entry's index (the same numbering for one
// archive, since the reader yields one entry per file header or record).
inline constexpr std::uint64_t no_entry = UINT64_MAX;

struct [[nodiscard]] fault {
    fault_rule rule = fault_rule::none;
    std::uint64_t entry = no_entry;   // the entry the rule refused, when it concerns one
    std::uint64_t earlier = no_entry; // a registry conflict: the entry recorded before

    // True when nothing was refused, so that `if (!judge(...))` reads as the
    // boolean judgements always did.
    constexpr explicit operator bool() const { return rule == fault_rule::none; }
};

inline constexpr fault passed{};

[[nodiscard]] constexpr fault refuse(fault_rule rule, std::uint64_t entry = no_entry)
{
    return fault{rule, entry, no_entry};
}

// f with its entry set to entry, unless it passed or already names one.
[[nodiscard]] constexpr fault at_entry(fault f, std::uint64_t entry)
{
    if (f.rule != fault_rule::none && f.entry == no_entry)
        f.entry = entry;
    return f;
}
