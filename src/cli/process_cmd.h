// The batch side of mireval-mask: `process` over files and folders with a
// job pool, progress and resume, and the commands a cluster driver uses to
// share the same walk, manifest and audit chain (`batch-plan`,
// `batch-commit`, `audit-append`). main.cpp parses the options; these run
// them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "masking_engine.h"

namespace mireval {

struct ProcessCommand {
    std::string base_dir;
    std::optional<std::string> out_dir;  // absolute; else the per-user output folder
    std::string mode;                    // "LABEL", "BLACK" or "" (the policy's own)
    bool as_json = false;
    bool force = false;         // redo documents the run manifest already has
    bool strict = false;        // a document whose run left warnings fails, without outputs
    bool return_audit = false;  // print each audit record instead of appending it
    // With return_audit: the documents are batch-plan lines read from stdin
    // (each with its own output folder) instead of `inputs`, each answered
    // with its result line as soon as it is read.
    bool plan_from_stdin = false;
    size_t jobs = 1;
    // 1: each document is scanned by one thread and rendered by one process,
    // for a host whose cores other work already fills (a cluster worker
    // beside others). 0: automatic (one when jobs > 1).
    unsigned document_threads = 0;
    std::vector<std::string> inputs;
    std::function<std::unique_ptr<MaskingEngine>()> make_engine;
};

// Exit 0 when every document was masked (or already was), 1 otherwise.
int run_process_command(const ProcessCommand& cmd);

// `batch-plan`: completes an interrupted run's audit records, then prints the
// plan, one JSON object per document. Uses base_dir, out_dir, mode, force
// and inputs of `cmd`.
int run_batch_plan_command(const ProcessCommand& cmd);

// `batch-commit`: reads {"plan": ..., "result": ...} lines on stdin (the
// result as `process --return-audit` prints it) and commits each document:
// manifest line, then its audit record, once. Prints each manifest line.
int run_batch_commit_command(const ProcessCommand& cmd);

// `audit-append`: one audit record payload on stdin, appended to `log` (the
// per-user log when empty) with the log's own lock and format; prints the
// record as written.
int run_audit_append_command(const std::string& base_dir, const std::string& log);

}  // namespace mireval
