// The hash-chained audit log `audit_log.jsonl`: one JSON record per line,
// each carrying the SHA-256 of its own canonical form (`entry_hash`) and the
// hash of the record before it (`prev_hash`). Tamper-evident, not signed.
//
// Appends are serialised by one process-wide lock and, for the whole
// read-last-hash -> write-line step, by an exclusive advisory lock on the log
// file, so neither threads nor two program instances can fork the chain.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace mireval {

inline constexpr int CHAIN_VERSION = 1;
inline constexpr const char* GENESIS_HASH = "GENESIS";

// MIREVAL_MASKING_APP_VERSION at start-up, or the build's version.
const std::string& APP_VERSION();

// Appends `payload` plus the chain fields (ts, chain_version, app_version,
// operator, hostname, prev_hash, entry_hash) and returns the record as
// written. Creates the file and its folder when missing. Throws Error when
// the log cannot be read or written.
nlohmann::ordered_json append_audit_log(const std::string& path,
                                        const nlohmann::ordered_json& payload);

// The verification result (passed, total_lines, checked_lines, ... in their
// fixed order); never throws for a bad log, only reports it. A log may hold
// several chained segments (a record with prev_hash GENESIS after the first)
// and unhashed lines after the first hashed one; both still pass, but are
// counted (chained_segments, unhashed_after_chain) and described in
// `warnings`, as is a log that does not exist. A line nested more than 512
// levels deep is a broken line.
nlohmann::ordered_json verify_audit_log(const std::string& path);

// chained_segments and unhashed_after_chain of the log, without checking
// any hash; zero for a missing or unreadable log.
nlohmann::ordered_json audit_chain_shape(const std::string& path);

// The entry_hash of the last record that has one, or "GENESIS" (also for a
// log that cannot be read).
std::string _read_last_entry_hash(const std::string& path);

// The same for appending: "GENESIS" only for a log that does not exist yet;
// a log that exists but cannot be read (a folder, no permission, not UTF-8)
// throws Error rather than let the next record start a new segment.
std::string _read_last_entry_hash_for_append(const std::string& path);

// Keys sorted by code point at every level, no white space, non-ASCII as
// itself, floats in the shortest form that reads back (1.0, 0.8, 1e+16, 1e-05).
// JSON has no NaN or infinity; such a float is written as null. Throws Error
// for text that is not valid UTF-8 and for binary values.
std::string _canonical_json(const nlohmann::ordered_json& value);

// SHA-256 (64 lower-case hex digits) of the canonical JSON of `record`, with
// any `entry_hash` field of the record left out.
std::string _compute_entry_hash(const nlohmann::ordered_json& record);

// The current time as the log writes `ts` (UTC, microseconds when non-zero,
// "+00:00"), for a writer that fixes a record's time before appending it.
std::string _audit_timestamp();

}  // namespace mireval
