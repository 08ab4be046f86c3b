/*
 * Runs the document commands, either as one local batch or split over several processes. A local
 * run builds an engine, collects and plans the inputs, and hands the plan to run_batch, with
 * results on stdout and progress and problems on stderr. In the split form one command prints plan
 * lines, `process --plan-stdin` answers each with a result and its audit record, and the commit
 * command enters the results in the manifest and the audit log. Those two files are the state the
 * steps share, so a run completes interrupted commits before it plans from the manifest.
 */
#include "process_cmd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>

#include <sys/ioctl.h>
#include <unistd.h>

#include "app_controller.h"
#include "audit_log.h"
#include "batch.h"
#include "bootstrap.h"
#include "cli_text.h"
#include "errors.h"
#include "report_summary.h"
#include "text/utf.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

using cli::terminal_safe;

// A live bar redraws at most this often; a finished document always redraws.
constexpr double REDRAW_SECONDS = 0.1;
// The current file's name is cut to its last characters in the bar.
constexpr size_t BAR_NAME_CHARS = 40;
constexpr int BAR_CELLS = 20;

// Counts and cuts in code points, so a multi-byte character is never split. The ellipsis is part
// of the n characters: with n = 40 a name of 50 characters becomes "…" and its last 39. n must be
// at least 1, since n - 1 would wrap at 0.
std::string tail_chars(const std::string& utf8, size_t n) {
    const std::u32string text = from_utf8(utf8);
    if (text.size() <= n) return utf8;
    return "…" + to_utf8(std::u32string_view(text).substr(text.size() - (n - 1)));
}

// Rounds to the nearest second before splitting, so a carry reaches the minutes: 59.6 gives 60 and
// "1:00". 125 gives "2:05", and 3725 gives "1:02:05", with hours shown only from 3600 on. Expects
// a value that is not negative.
std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

// A number with a fixed count of decimals: fixed(2.5, 2) is "2.50". snprintf cuts a longer result
// to the buffer instead of writing past it.
std::string fixed(double v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Progress on stderr: a live bar on a terminal, else one line per document
// ("[3/120] name ... done"). Problems always get a line of their own,
// "mireval-mask: FILE: reason".
class ProgressPrinter {
  public:
    // Whether the bar is live depends on stderr alone and is settled once, so redirecting stdout
    // does not change the progress display. The methods take no lock, so calls must reach the
    // printer one at a time.
    explicit ProgressPrinter(size_t total) : total_(total), live_(::isatty(STDERR_FILENO) == 1) {}

    void started(const PlannedDocument& doc) {
        // An empty text marks a document that is running but has not reported a page yet; redraw
        // then shows its name alone.
        current_[doc.source.display] = "";
        redraw(false);
    }

    void pages(const PlannedDocument& doc, int done, int total) {
        current_[doc.source.display] = "p. " + std::to_string(done) + "/" + std::to_string(total);
        redraw(false);
    }

    // Expects one call per planned document, since redraw relies on done_ never passing total_.
    // Off a terminal every document but a refused one gets a progress line. On a terminal a clean
    // or skipped document only moves the bar, unless its outcome is masked with warnings.
    void finished(const PlannedDocument& doc, const DocumentOutcome& o, bool skipped) {
        ++done_;
        // Skipped documents advance the bar but not the rate: they take next to no time and would
        // make the estimate far too short.
        if (!skipped) ++ran_;
        current_.erase(doc.source.display);
        std::string status;
        if (skipped)
            status = "skipped (already masked)";
        else if (o.outcome == OUTCOME_MASKED)
            status = "done";
        else if (o.outcome == OUTCOME_MASKED_WITH_WARNINGS)
            status = "done with warnings";
        else
            status = o.outcome;
        const bool problem =
            !skipped && (o.outcome == OUTCOME_REFUSED || o.outcome == OUTCOME_FAILED);
        // A refused document gets one line, its reason; the others their
        // progress line first.
        const bool refused = !skipped && o.outcome == OUTCOME_REFUSED;
        const std::string display = terminal_safe(doc.source.display);
        if (refused) {
            // "\r\x1b[K" goes back to the first column and erases the line, so the reason printed
            // below does not end up behind the bar's remains.
            if (live_) std::cerr << "\r\x1b[K";
        } else if (!live_) {
            std::cerr << "[" << done_ << "/" << total_ << "] " << display << " ... " << status
                      << "\n";
        } else if (problem || o.outcome == OUTCOME_MASKED_WITH_WARNINGS) {
            std::cerr << "\r\x1b[K" << display << " ... " << status << "\n";
        }
        const std::string input = terminal_safe(doc.source.input);
        // A skipped document's warnings are not printed again, as this run did not produce them.
        if (!skipped)
            for (const std::string& w : o.warnings)
                std::cerr << "mireval-mask: " << input << ": " << terminal_safe(w) << "\n";
        if (problem)
            std::cerr << "mireval-mask: " << input << ": " << terminal_safe(o.message) << "\n";
        // Forced, because the lines above have erased the bar and the count has changed.
        redraw(true);
    }

    // Clears the bar before something else is written to the terminal (the
    // output paths on stdout); the next redraw puts it back.
    void clear() {
        if (live_) std::cerr << "\r\x1b[K" << std::flush;
    }

    void end() {
        if (live_) std::cerr << "\r\x1b[K";
        std::cerr << std::flush;
    }

  private:
    void redraw(bool force) {
        if (!live_) return;
        const auto now = std::chrono::steady_clock::now();
        const double since = std::chrono::duration<double>(now - last_draw_).count();
        // Limits only the redraws for starts and pages. last_draw_ begins at the clock's epoch, so
        // the first of them normally gets through.
        if (!force && since < REDRAW_SECONDS) return;
        last_draw_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // Whole-number division rounds down, so the bar is full only when the last document is
        // done: 30 of 120 gives 20 * 30 / 120 = 5 cells. A run without documents shows a full bar
        // instead of dividing by zero.
        const int filled = total_ ? static_cast<int>(BAR_CELLS * done_ / total_) : BAR_CELLS;
        std::string line = "[" + std::string(static_cast<size_t>(filled), '#') +
                           std::string(static_cast<size_t>(BAR_CELLS - filled), '-') + "] " +
                           std::to_string(done_) + "/" + std::to_string(total_);
        if (ran_ > 0 && elapsed > 0) {
            // The estimate assumes that all remaining documents run at the average rate so far.
            // With 30 of 120 run in 60 s the rate is 0.50 docs/s, and the 90 left give 180 s,
            // shown as "3:00". ran_ > 0 keeps the divisor above zero.
            const double rate = static_cast<double>(ran_) / elapsed;
            line += "  " + fixed(rate, 2) + " docs/s  ETA " +
                    clock_text(static_cast<double>(total_ - done_) / rate);
        }
        if (!current_.empty()) {
            // The map is sorted by name, so with several documents running the bar shows the first
            // by name, not the oldest. Three running documents show one name and "(+2)".
            const auto& [name, pages] = *current_.begin();
            line += "  " + terminal_safe(tail_chars(name, BAR_NAME_CHARS));
            if (!pages.empty()) line += " " + pages;
            if (current_.size() > 1) line += " (+" + std::to_string(current_.size() - 1) + ")";
        }
        std::cerr << "\r\x1b[K" << line << std::flush;
    }

    size_t total_;
    bool live_;
    size_t done_ = 0;
    size_t ran_ = 0;                              // documents actually run, for the rate
    std::map<std::string, std::string> current_;  // display -> page progress
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_draw_{};
};

// The counts of a run of several documents; each problem has had its line.
void print_summary(const BatchCounts& c, size_t total, const std::string& out_root,
                   const std::string& manifest) {
    if (total < 2) return;
    // The rate leaves out skipped documents: 12 documents with 2 skipped in 5 s give 10 / 5 = 2.00
    // per second.
    const size_t ran = total - c.skipped;
    std::cerr << "summary: " << total << " document(s) in " << fixed(c.seconds, 1) << " s";
    if (ran > 0 && c.seconds > 0)
        std::cerr << " (" << fixed(static_cast<double>(ran) / c.seconds, 2) << " per second)";
    std::cerr << "\n  masked: " << c.masked
              << "\n  masked with warnings: " << c.masked_with_warnings
              << "\n  refused: " << c.refused << "\n  failed: " << c.failed
              << "\n  already masked, skipped: " << c.skipped << "\n";
    std::cerr << "outputs: " << terminal_safe(out_root) << "\nmanifest: " << terminal_safe(manifest)
              << "\n";
}

// The JSON object for one document, used by --json and --return-audit. summary is an object even
// when the outcome has none, while warnings is left out when empty, so a reader must allow for the
// missing key.
json process_json(const std::string& input, const DocumentOutcome& o) {
    json j = json::object();
    j["input"] = input;
    j["masked"] = o.masked;
    j["report_html"] = o.report_html;
    j["payload_json"] = o.payload_json;
    j["csv"] = o.csv;
    j["summary"] = o.summary.is_null() ? json::object() : o.summary;
    if (!o.warnings.empty()) j["warnings"] = o.warnings;
    return j;
}

std::string out_root_of(const ProcessCommand& cmd) {
    if (cmd.out_dir) {
        // Creates missing parent folders too and accepts a folder that already exists; a failure
        // throws and ends the command before any document is handled.
        fs::create_directories(*cmd.out_dir);
        return *cmd.out_dir;
    }
    return AppController::_ensure_dirs(cmd.base_dir)["out"];
}

// Planning and committing both build their settings here, so equal options and an unchanged policy
// file give both the same values. The policy is hashed as it is on disk at the time of the call.
BatchSettings settings_of(const ProcessCommand& cmd, const std::string& out_root) {
    BatchSettings s;
    s.out_root = out_root;
    s.policy_sha256 =
        _safe_file_sha256((fs::path(cmd.base_dir) / "resources" / "masking_policy.yaml").string());
    s.mode = cmd.mode;
    s.force = cmd.force;
    s.strict = cmd.strict;
    return s;
}

void print_notes(const WalkResult& walk) {
    for (const std::string& n : walk.notes)
        std::cerr << "mireval-mask: left out " << terminal_safe(n) << "\n";
}

// Each document on its own, outputs in its planned folder, the audit record
// printed beside the outputs instead of appended; no manifest.
int process_returning_audit(const ProcessCommand& cmd, MaskingEngine& engine,
                            const std::vector<PlannedDocument>& plan) {
    int problems = 0;
    for (const PlannedDocument& doc : plan) {
        DocumentOutcome o;
        // Only Refuse keeps a document from running here; a plan line with any other action is
        // processed. A refused document still gets its JSON line, so the reader receives one
        // answer per document, in plan order.
        if (doc.action == PlanAction::Refuse) {
            o.outcome = OUTCOME_REFUSED;
            o.message = doc.message;
        } else {
            o = run_document(doc, cmd.base_dir, engine, cmd.strict);
        }
        if (o.outcome == OUTCOME_REFUSED || o.outcome == OUTCOME_FAILED) {
            ++problems;
            std::cerr << "mireval-mask: " << terminal_safe(doc.source.input) << ": "
                      << terminal_safe(o.message) << "\n";
        }
        json j = process_json(doc.source.input, o);
        j["outcome"] = o.outcome;
        j["message"] = o.message;
        j["audit_record"] = o.audit_record;
        // Without an indent dump writes a single line, which keeps one result per line. Bytes that
        // are not UTF-8 are replaced instead of making dump throw, and the flush hands the answer
        // over before the next document starts.
        std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n" << std::flush;
    }
    return problems ? 1 : 0;
}

}  // namespace

int run_process_command(const ProcessCommand& cmd) {
    // The first engine is built here, so a broken policy ends the command with
    // one line before any document starts.
    auto make_engine = [&cmd]() {
        std::unique_ptr<MaskingEngine> engine = cmd.make_engine();
        // Applies to every engine of the run, because the factory below builds its further ones
        // through this same function. With 0 (auto) the analyzer keeps its own setting.
        if (engine && engine->fast_analyzer && cmd.document_threads != 0)
            engine->fast_analyzer->set_max_threads(cmd.document_threads);
        return engine;
    };
    std::unique_ptr<MaskingEngine> first = make_engine();
    if (cmd.plan_from_stdin) {
        // Each line is answered as soon as it is read, so a cluster worker can
        // keep one process (and one engine) for all the documents it is sent.
        int rc = 0;
        std::string line;
        while (std::getline(std::cin, line)) {
            // Blank lines are passed over, including the lone "\r" that a file with CRLF line ends
            // leaves behind.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            const PlannedDocument doc = PlannedDocument::from_json(json::parse(line, nullptr, false));
            // max keeps an earlier failure: once a document was refused or failed the exit code
            // stays 1, while the remaining lines are still processed.
            rc = std::max(rc, process_returning_audit(cmd, *first, {doc}));
        }
        return rc;
    }
    const std::string out_root = out_root_of(cmd);
    const WalkResult walk = collect_inputs(cmd.inputs, out_root);
    print_notes(walk);
    if (cmd.return_audit) {
        BatchSettings settings = settings_of(cmd, out_root);
        // Forced whatever the command line says, since this mode plans without the manifest of
        // earlier runs.
        settings.force = true;
        return process_returning_audit(cmd, *first, plan_batch(walk, RunManifest(""), settings));
    }

    const BatchSettings settings = settings_of(cmd, out_root);
    RunManifest manifest((fs::path(out_root) / RUN_MANIFEST_NAME).string());
    const std::string audit_log = AppController::resolve_audit_log_path(cmd.base_dir);
    // Has to precede plan_batch, which reads the same manifest: the records an interrupted run
    // still owed are in the audit log before this run decides what is left to do.
    if (const size_t n = complete_interrupted_commits(manifest, audit_log))
        std::cerr << "mireval-mask: appended " << n << " audit record(s) of an interrupted run\n";
    const std::vector<PlannedDocument> plan = plan_batch(walk, manifest, settings);
    // Paths on a terminal are escaped like every line there; a pipe gets
    // them as they are, for the script reading them.
    const bool stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;

    std::mutex first_mutex;
    // The first caller takes the engine already built above, and the move leaves `first` null, so
    // each later caller builds its own. The lock covers only the handover; building happens
    // outside it, so one caller does not hold up another.
    EngineFactory factory = [&]() -> std::unique_ptr<MaskingEngine> {
        {
            const std::lock_guard<std::mutex> lock(first_mutex);
            if (first) return std::move(first);
        }
        return make_engine();
    };
    ProgressPrinter progress(plan.size());
    BatchObserver observer;
    observer.started = [&](const PlannedDocument& d) { progress.started(d); };
    observer.pages = [&](const PlannedDocument& d, int done, int total) {
        progress.pages(d, done, total);
    };
    observer.finished = [&](const PlannedDocument& d, const DocumentOutcome& o, bool skipped) {
        // Skipped documents with a masked outcome are listed too, so a repeated run still gives a
        // script the complete list of outputs. Refused and failed documents appear on stderr only.
        if (o.outcome == OUTCOME_MASKED || o.outcome == OUTCOME_MASKED_WITH_WARNINGS) {
            // stdout and stderr may be the same terminal, so the bar is erased first. The path is
            // flushed before progress.finished draws the bar again, which keeps the two from
            // sharing a line.
            progress.clear();
            if (cmd.as_json) {
                json j = process_json(d.source.input, o);
                if (skipped) j["skipped"] = true;
                std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
            } else {
                std::cout << (stdout_is_terminal ? terminal_safe(o.masked) : o.masked) << "\n";
            }
            std::cout << std::flush;
        }
        progress.finished(d, o, skipped);
    };
    const BatchCounts counts =
        run_batch(plan, cmd.base_dir, settings, manifest, audit_log, cmd.jobs, factory, observer);
    progress.end();
    print_summary(counts, plan.size(), out_root, manifest.path());
    // Warnings and skipped documents leave the exit code at 0.
    return counts.refused + counts.failed > 0 ? 1 : 0;
}

int run_batch_plan_command(const ProcessCommand& cmd) {
    // No engine is built for planning, so the installation folder's first-start files have to be
    // prepared here.
    ensure_bootstrap(cmd.base_dir);
    const std::string out_root = out_root_of(cmd);
    const WalkResult walk = collect_inputs(cmd.inputs, out_root);
    print_notes(walk);
    RunManifest manifest((fs::path(out_root) / RUN_MANIFEST_NAME).string());
    const std::string audit_log = AppController::resolve_audit_log_path(cmd.base_dir);
    if (const size_t n = complete_interrupted_commits(manifest, audit_log))
        std::cerr << "mireval-mask: appended " << n << " audit record(s) of an interrupted run\n";
    // One line per document, refused ones included, in the form that `process --plan-stdin` reads
    // back with from_json. Refusals do not change this command's exit code.
    for (const PlannedDocument& doc : plan_batch(walk, manifest, settings_of(cmd, out_root)))
        std::cout << doc.to_json().dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    return 0;
}

int run_batch_commit_command(const ProcessCommand& cmd) {
    ensure_bootstrap(cmd.base_dir);
    const std::string out_root = out_root_of(cmd);
    const BatchSettings settings = settings_of(cmd, out_root);
    RunManifest manifest((fs::path(out_root) / RUN_MANIFEST_NAME).string());
    const std::string audit_log = AppController::resolve_audit_log_path(cmd.base_dir);
    std::string line;
    // Each line is committed before the next one is read, so a malformed line ends the command but
    // leaves the earlier commits in place.
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing without exceptions gives a discarded value for broken JSON. That is not an
        // object, so the check below reports it with the same message as a wrong shape.
        const json item = json::parse(line, nullptr, false);
        if (!item.is_object() || !item.contains("plan") || !item.contains("result"))
            throw Error("batch-commit: each line must be an object with plan and result");
        const PlannedDocument doc = PlannedDocument::from_json(item["plan"]);
        const json& r = item["result"];
        json as_line = r;
        // The result of `process --return-audit` carries the manifest's fields
        // under their own names, with the outputs flat.
        json outputs = json::object();
        // Gathers the flat keys into the nested form: "masked": "a.pdf" at the top level becomes
        // outputs.masked, and a missing key becomes an empty string.
        for (const char* key : {"masked", "report_html", "payload_json", "csv"})
            outputs[key] = r.value(key, std::string());
        as_line["outputs"] = outputs;
        DocumentOutcome o = DocumentOutcome::from_manifest_line(as_line);
        // A result that names no outcome must not pass as a success, so it is recorded as failed.
        if (o.outcome.empty()) o.outcome = OUTCOME_FAILED;
        const bool masked =
            o.outcome == OUTCOME_MASKED || o.outcome == OUTCOME_MASKED_WITH_WARNINGS;
        // Only a masked document may bring an audit record; one sent along with another outcome is
        // dropped before the commit.
        if (!masked) {
            o.audit_record = nullptr;
        } else if (!o.audit_record.is_object() || !o.audit_record.contains("ts")) {
            // Without its record the document would count as done but never be audited.
            o.outcome = OUTCOME_FAILED;
            o.message = "the result carries no audit record";
            o.audit_record = nullptr;
        }
        o.summary = r.value("summary", json::object());
        std::cout << commit_document(manifest, doc, o, settings, audit_log)
                         .dump(-1, ' ', false, json::error_handler_t::replace)
                  << "\n"
                  << std::flush;
    }
    return 0;
}

// Unlike the line-based commands this reads standard input to its end as one value, so the object
// may span several lines. Anything but an object is refused before the log is touched. An explicit
// log path takes precedence over the one found through the base folder.
int run_audit_append_command(const std::string& base_dir, const std::string& log) {
    std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const json payload = json::parse(data, nullptr, false);
    if (!payload.is_object()) throw Error("audit-append: stdin must hold one JSON object");
    const std::string path = log.empty() ? AppController::resolve_audit_log_path(base_dir) : log;
    std::cout << append_audit_log(path, payload).dump(-1, ' ', false) << "\n";
    return 0;
}

}  // namespace mireval
