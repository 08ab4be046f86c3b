// The hash-chained audit log `audit_log.jsonl`: one JSON record per line,
// each carrying the SHA-256 of its own canonical form (`entry_hash`) and the
// hash of the record before it (`prev_hash`). Tamper-evident, not signed.
//
// Appends are serialised by one process-wide lock and, for the whole
// read-last-hash -> write-line step, by an exclusive advisory lock on the log
// file, so neither threads nor two program instances can fork the chain.
//
// An append costs the same at any log size: the chain head (last hash,
// segment shape) is kept in a small side file "<log>.index", trusted only
// while the log's first bytes and last complete line are what it recorded,
// brought up to date from the lines appended since, and rebuilt from the log
// otherwise. An append lands whole or not at all (a short write is cut back
// under the lock); a last line left torn by an earlier failure is removed,
// or ended when it is a whole record, by an `audit_log_repair` record before
// the new one, never glued onto.
#pragma once

#include <cstdint>
#include <functional>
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

// Where the next line of the log begins: the end of its last complete line
// (0 for a missing log).
uint64_t audit_log_end_offset(const std::string& path);

// Whether a record for which `matches` holds begins at or after `offset`.
// With an offset taken before a record could have been written, this tells
// whether it was, at the cost of reading only what came after.
bool audit_log_has_record_after(const std::string& path, uint64_t offset,
                                const std::function<bool(const nlohmann::ordered_json&)>& matches);

// The entry_hash of the last record that has one, or "GENESIS" (also for a
// log that cannot be read).
std::string _read_last_entry_hash(const std::string& path);

// The same for appending: "GENESIS" only for a log that does not exist yet;
// a log that exists but cannot be read (a folder, no permission, a complete
// line that is not UTF-8) throws Error rather than let the next record start
// a new segment. A torn last line is left to the append to repair.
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
