/*
 * Turns a list of files and folders into masked documents and keeps a manifest from which a later
 * run can tell what is done. Inputs are collected in a repeatable order, planned as run, skip or
 * refuse against the manifest, then worked off by threads that share one index and each build
 * their own engine. A document that is not skipped is committed under one process-wide lock: its
 * manifest line, which carries the audit record, is written first and the audit log second. A kill
 * between the two therefore loses nothing, since the record can be copied from the manifest into
 * the log later.
 */
#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <thread>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app_controller.h"
#include "audit_log.h"
#include "errors.h"
#include "fast_regex.h"
#include "mask_report_json.h"
#include "page_progress.h"
#include "post_check.h"
#include "report_summary.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

// What a folder walk takes: the formats the product reads as documents.
constexpr const char* DOCUMENT_EXTENSIONS[] = {".txt",  ".text", ".md",   ".csv",  ".tsv",
                                               ".docx", ".docm", ".dotx", ".dotm", ".pdf"};

// In C++20 u8string() returns char8_t text, which does not convert to std::string, so the bytes
// are copied over. Paths then reach the JSON lines as UTF-8.
std::string path_text(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// Does not resolve links, so a linked file keeps the name it was found under, and works for a path
// that does not exist. When the current folder cannot be read, the path is only normalised as
// given.
fs::path absolute_normal(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal();
}

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not text: /a/bc is not within /a/b, although the string
    // starts the same way. Equal paths count as within.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Applies to entries met in a walk only; a file named directly as an argument is not tested
// against this.
bool is_left_out_name(const std::string& name) {
    // Hidden entries and the lock files Office leaves beside open documents.
    return name.empty() || name[0] == '.' || name.rfind("~$", 0) == 0;
}

// Walks one root folder depth first and adds what it finds to `out`, which the caller owns and
// shares between the roots of one call. Entries that cannot be used become notes, so one bad link
// or unreadable folder does not stop the walk.
struct Walker {
    fs::path root;      // canonical
    std::string label;  // the root's name, for display
    fs::path skip_dir;  // canonical, or empty
    WalkResult& out;

    void note(const fs::path& p, const std::string& reason) {
        out.notes.push_back(path_text(p) + ": " + reason);
    }

    // `rel_dir` is relative to the root and leaves out the root's own name; it later decides the
    // output subfolder. The label goes into the display name only: label docs, rel_dir 2024 and
    // file a.pdf are shown as docs/2024/a.pdf, while the output folder gets just 2024 appended.
    void take(const fs::path& file, const fs::path& rel_dir) {
        BatchInput in;
        in.input = path_text(absolute_normal(file));
        in.rel_dir = path_text(rel_dir);
        in.display = path_text((fs::path(label) / rel_dir / file.filename()).lexically_normal());
        out.inputs.push_back(std::move(in));
    }

    void walk(const fs::path& dir, const fs::path& rel_dir) {
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        // The error_code forms keep an unreadable folder from throwing. A failed increment also
        // ends the loop, so `ec` has to be looked at afterwards; the entries read up to then are
        // dropped and the folder gets one note.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(*it);
        if (ec) {
            note(dir, "cannot read the folder (" + ec.message() + ")");
            return;
        }
        // The order a directory is read in is unspecified. Sorting makes each run see the same
        // order, which matters because plan_batch gives a contested output name to the first
        // document that claims it.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename() < b.path().filename();
        });
        for (const fs::directory_entry& entry : entries) {
            const fs::path& p = entry.path();
            const std::string name = path_text(p.filename());
            if (is_left_out_name(name)) continue;
            std::error_code lec;
            // Links are tested first because is_directory and is_regular_file follow them: without
            // this branch a link to a parent folder would be walked without end. A linked file is
            // taken only when its target lies under the root, and under the link's own path and
            // name.
            if (entry.is_symlink(lec)) {
                const fs::path target = fs::canonical(p, lec);
                if (lec) {
                    note(p, "broken link, left out");
                } else if (!is_within(target, root)) {
                    note(p, "link out of the tree, not followed");
                } else if (fs::is_directory(target, lec)) {
                    // A folder inside the tree is reached by its real path anyway, so following
                    // the link as well would take its files twice.
                    note(p, "link to a folder, not followed");
                } else if (fs::is_regular_file(target, lec) && is_batch_document(name)) {
                    take(p, rel_dir);
                }
                continue;
            }
            if (entry.is_directory(lec)) {
                // `p` is built from the path as the caller gave it and `skip_dir` is canonical, so
                // the two may be spelled differently for one folder; equivalent() compares the
                // folders themselves.
                if (!skip_dir.empty() && fs::equivalent(p, skip_dir, lec)) continue;
                walk(p, rel_dir / p.filename());
            } else if (entry.is_regular_file(lec) && is_batch_document(name)) {
                take(p, rel_dir);
            }
        }
    }
};

// Returns null for text that does not parse and for JSON that is not an object, so callers need
// only one is_object test for torn and foreign lines.
json read_json_line(const std::string& line) {
    json v = json::parse(line, nullptr, /*allow_exceptions=*/false);
    return v.is_object() ? v : json();
}

// Gives "" for a missing key, for a value that is not a string and for a `j` that is not an
// object, since find() on such a value returns end(). commit_document relies on this when a failed
// document has a null audit record.
std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// All four files must still be there. If a user deletes just the CSV, the document no longer
// counts as done and plan_batch lets it run again.
bool outputs_exist(const json& line) {
    auto it = line.find("outputs");
    if (it == line.end() || !it->is_object()) return false;
    for (const char* key : {"masked", "report_html", "payload_json", "csv"}) {
        const std::string p = text_of(*it, key);
        std::error_code ec;
        if (p.empty() || !fs::is_regular_file(p, ec)) return false;
    }
    return true;
}

// The (doc_id, ts) of the process_file records in `audit_log` whose ts is
// one of `wanted`. Only lines that name such a ts in their stored form are
// parsed: the log is read through once per run, and parsing every record
// of a long log would cost seconds each time.
std::set<std::pair<std::string, std::string>> process_records_in(
    const std::string& audit_log, const std::set<std::string>& wanted, uint64_t from) {
    // Must match the log's stored form to the character, the space after the colon included; a
    // line spaced differently would be passed over without being parsed.
    static constexpr std::string_view TS_KEY = "\"ts\": \"";
    std::set<std::pair<std::string, std::string>> found;
    std::ifstream in(audit_log, std::ios::binary);
    // Also covers a log that does not exist yet: seeking on a stream that failed to open fails,
    // and no record counts as present.
    if (!in.seekg(static_cast<std::streamoff>(from))) return found;
    std::string line;
    const auto names_a_wanted_ts = [&](const std::string& line) {
        // Looks at every occurrence, because the key may also appear in a nested object before the
        // record's own. A match is only a reason to parse the line; the decision rests on the
        // parsed fields.
        for (size_t key = line.find(TS_KEY); key != std::string::npos;
             key = line.find(TS_KEY, key + 1)) {
            const size_t from = key + TS_KEY.size();
            const size_t end = line.find('"', from);
            if (end != std::string::npos && wanted.count(line.substr(from, end - from)))
                return true;
        }
        return false;
    };
    while (std::getline(in, line)) {
        if (!names_a_wanted_ts(line)) continue;
        const json rec = read_json_line(line);
        if (rec.is_object() && text_of(rec, "action") == "process_file")
            found.emplace(text_of(rec, "doc_id"), text_of(rec, "ts"));
    }
    return found;
}

// Whether the record (doc_id, ts) lies at or after `from` in the log.
bool audit_log_has(const std::string& audit_log, uint64_t from, const std::string& doc_id,
                   const std::string& ts) {
    // Without a timestamp a record cannot be told from another one of the same document, so it
    // never counts as found.
    if (ts.empty()) return false;
    return audit_log_has_record_after(audit_log, from, [&](const json& rec) {
        return text_of(rec, "action") == "process_file" && text_of(rec, "doc_id") == doc_id &&
               text_of(rec, "ts") == ts;
    });
}

// One lock for the whole process, shared by commit_document and complete_interrupted_commits, so
// that checking the log and appending to it is one step for all threads.
std::mutex& commit_mutex() {
    static std::mutex m;
    return m;
}

const char* action_name(PlanAction a) {
    switch (a) {
        case PlanAction::Run:
            return "run";
        case PlanAction::Skip:
            return "skip";
        case PlanAction::Refuse:
            return "refuse";
    }
    return "run";
}

}  // namespace

// The list is lower case and so is what _extension returns, so Report.PDF counts as a document.
// Picture formats are not in the list and are left out of walks.
bool is_batch_document(const std::string& path) {
    const std::string ext = AppController::_extension(path);
    return std::find_if(std::begin(DOCUMENT_EXTENSIONS), std::end(DOCUMENT_EXTENSIONS),
                        [&](const char* e) { return ext == e; }) != std::end(DOCUMENT_EXTENSIONS);
}

// Folders are walked and filtered; any other argument is taken as it stands, even if it does not
// exist or has an unlisted extension. Such a file is refused or fails later with its own message
// instead of vanishing from the results.
WalkResult collect_inputs(const std::vector<std::string>& paths, const std::string& skip_dir) {
    WalkResult result;
    std::error_code ec;
    fs::path skip;
    // An output folder that does not exist yet holds nothing to leave out, so `skip` stays empty
    // and the checks on it are passed over.
    if (!skip_dir.empty() && fs::is_directory(skip_dir, ec)) skip = fs::canonical(skip_dir, ec);
    for (const std::string& arg : paths) {
        if (fs::is_directory(arg, ec)) {
            // The canonical root serves the comparisons with link targets and the output folder;
            // the walk itself starts from the path as given, so the recorded inputs keep the
            // user's spelling.
            const fs::path root = fs::canonical(arg, ec);
            // Outputs written among the inputs would be walked as inputs by the
            // next run.
            if (!skip.empty() && root == skip)
                throw Error("the output folder " + path_text(skip) +
                            " is a folder to walk; choose another");
            const fs::path abs = absolute_normal(arg);
            std::string label = path_text(abs.filename());
            // A path ending in a separator has an empty filename. The argument "." in /home/docs
            // normalises to /home/docs/, and the label is then taken from the parent path: docs.
            if (label.empty()) label = path_text(abs.parent_path().filename());
            Walker w{root, label, skip, result};
            w.walk(abs, fs::path());
        } else {
            // `rel_dir` stays empty, so the outputs go straight into the output root.
            BatchInput in;
            in.input = path_text(absolute_normal(arg));
            in.display = path_text(fs::path(arg).filename());
            result.inputs.push_back(std::move(in));
        }
    }
    return result;
}

// Does not write `previous`, the manifest line a skipped document points back to.
json PlannedDocument::to_json() const {
    json j = json::object();
    j["input"] = source.input;
    j["display"] = source.display;
    j["rel_dir"] = source.rel_dir;
    j["out_dir"] = out_dir;
    j["doc_id"] = doc_id;
    j["input_sha256"] = input_sha256;
    j["action"] = action_name(action);
    j["message"] = message;
    return j;
}

// Fields that are missing or of the wrong type read as "", and an action that is neither skip nor
// refuse means run. Only the three fields without which no output could be placed are required; an
// empty hash is accepted and merely keeps the document from being skipped.
PlannedDocument PlannedDocument::from_json(const json& j) {
    if (!j.is_object()) throw Error("a planned document must be a JSON object");
    PlannedDocument d;
    d.source.input = text_of(j, "input");
    d.source.display = text_of(j, "display");
    d.source.rel_dir = text_of(j, "rel_dir");
    d.out_dir = text_of(j, "out_dir");
    d.doc_id = text_of(j, "doc_id");
    d.input_sha256 = text_of(j, "input_sha256");
    const std::string a = text_of(j, "action");
    d.action = a == "skip"     ? PlanAction::Skip
               : a == "refuse" ? PlanAction::Refuse
                               : PlanAction::Run;
    d.message = text_of(j, "message");
    if (d.source.input.empty() || d.out_dir.empty() || d.doc_id.empty())
        throw Error("a planned document needs input, out_dir and doc_id");
    return d;
}

// A manifest that does not exist gives an empty one, which is how a first run starts.
RunManifest::RunManifest(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        json v = read_json_line(line);
        if (!v.is_object() || text_of(v, "input").empty()) continue;  // torn or foreign line
        // The index is taken before the push, so it is that of the line about to be added. A later
        // line for the same input replaces the entry, while the older line stays in `lines_`.
        latest_[text_of(v, "input")] = lines_.size();
        lines_.push_back(std::move(v));
    }
}

// Null for an input never recorded. The pointer leads into the stored lines, so do not keep it
// across an append.
const json* RunManifest::latest(const std::string& input) const {
    auto it = latest_.find(input);
    return it == latest_.end() ? nullptr : &lines_[it->second];
}

// Adds one line and returns only once it is synced to disk; commit_document counts on that before
// it touches the audit log. `mutex_` orders the threads of this process and flock orders other
// processes using the same manifest. On failure it throws, and the lines in memory stay as they
// were.
void RunManifest::append(const json& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const fs::path file(path_);
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // A link planted at the manifest's place is not written through.
    const int fd =
        ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        const int err = errno;
        throw Error("cannot write the run manifest " + path_ + ": " +
                    (err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err)));
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string data;
    // A line torn by a killed run gets its line break, so this one stands alone.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // Starting with a line break means that an empty file, or one whose last byte cannot be read,
    // gets no extra break.
    char last = '\n';
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') data += '\n';
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
    // line is always one record. Invalid UTF-8, as a file name may hold, is replaced instead of
    // making dump throw.
    data += line.dump(-1, ' ', false, json::error_handler_t::replace);
    data += '\n';
    std::string_view rest(data);
    int err = 0;
    // write() may take only part of the data, so the rest is offered again until nothing is left;
    // an interrupted call is repeated.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // A line cut short (a full disk) is taken back, so the file ends as it
    // did and the next line does not start inside it.
    if (err != 0 && size >= 0 && ::ftruncate(fd, size) == 0) ::fsync(fd);
    ::close(fd);
    if (err != 0) throw Error("cannot write the run manifest " + path_ + ": " + std::strerror(err));
    const std::string input = text_of(line, "input");
    // Done only after the write has succeeded, so that latest() never reports a line the file does
    // not hold.
    latest_[input] = lines_.size();
    lines_.push_back(line);
}

// Decides for each input, in walk order, whether it runs, is skipped or is refused. The two clash
// checks come before the look at `force`, so forcing a run repeats finished documents but never
// lets one input overwrite another's outputs.
std::vector<PlannedDocument> plan_batch(const WalkResult& walk, const RunManifest& manifest,
                                        const BatchSettings& settings) {
    std::vector<PlannedDocument> plan;
    std::unordered_map<std::string, std::string> claimed;  // output stem -> display of its owner
    // Outputs an earlier run into this folder left for another input, which
    // a document of this run must not replace.
    std::unordered_map<std::string, std::string> owned;  // output stem -> input
    for (const json& line : manifest.lines()) {
        const std::string input = text_of(line, "input");
        // Compares addresses: only the line that latest() itself returns is current, and older
        // lines for the same input must not claim an output name.
        if (manifest.latest(input) != &line) continue;
        const std::string outcome = text_of(line, "outcome");
        if (outcome != OUTCOME_MASKED && outcome != OUTCOME_MASKED_WITH_WARNINGS) continue;
        if (!outputs_exist(line)) continue;
        const std::string masked = text_of(line["outputs"], "masked");
        // Has to be built like `stem` below, folder, slash, doc_id, or the lookup would miss an
        // earlier owner.
        owned[path_text(fs::path(masked).parent_path()) + "/" + text_of(line, "doc_id")] = input;
    }
    for (const BatchInput& in : walk.inputs) {
        PlannedDocument d;
        d.source = in;
        d.out_dir = path_text((fs::path(settings.out_root) / in.rel_dir).lexically_normal());
        // Appending an empty rel_dir leaves a trailing slash: /out becomes /out/. Without removing
        // it the stem would be /out//a.txt and would not match the /out/a.txt built from an
        // earlier run's line. The root folder "/" keeps its slash.
        if (!d.out_dir.empty() && d.out_dir.size() > 1 && d.out_dir.back() == '/')
            d.out_dir.pop_back();
        d.doc_id = AppController::_safe_basename(in.input);
        d.input_sha256 = _safe_file_sha256(in.input);

        const std::string stem = d.out_dir + "/" + d.doc_id;
        // emplace does not replace an entry, so the first document keeps the name and `it` leads
        // to its display name for the message. Two roots that both hold sub/a.txt clash here, as
        // the root's name is no part of the output folder.
        auto [it, fresh] = claimed.emplace(stem, in.display);
        const auto earlier = owned.find(stem);
        if (!fresh) {
            // The refusal names the document that holds the output name, so the user can see which
            // two collide.
            d.action = PlanAction::Refuse;
            d.message = "its outputs would overwrite those of " + it->second;
        } else if (earlier != owned.end() && earlier->second != in.input) {
            d.action = PlanAction::Refuse;
            d.message = "its outputs would overwrite those of " + earlier->second +
                        ", masked by an earlier run into this output folder";
        } else if (!settings.force) {
            const json* prev = manifest.latest(in.input);
            if (prev) {
                const std::string outcome = text_of(*prev, "outcome");
                const bool masked =
                    outcome == OUTCOME_MASKED || outcome == OUTCOME_MASKED_WITH_WARNINGS;
                // Skipping needs the same content, policy and mode and all outputs in place; a
                // change in any one masks the document again. An empty hash never counts as equal,
                // otherwise two unreadable states of a file would pass for unchanged content.
                if (masked && !d.input_sha256.empty() &&
                    text_of(*prev, "input_sha256") == d.input_sha256 &&
                    text_of(*prev, "policy_sha256") == settings.policy_sha256 &&
                    text_of(*prev, "mode") == settings.mode && outputs_exist(*prev)) {
                    d.action = PlanAction::Skip;
                    d.message = "already masked";
                    d.previous = *prev;
                }
            }
        }
        plan.push_back(std::move(d));
    }
    return plan;
}

// Appends the audit records that stand in the manifest but not in the log, as a kill between the
// two writes of commit_document leaves them, and returns how many were added. Lines that name
// another log are passed over.
size_t complete_interrupted_commits(const RunManifest& manifest, const std::string& audit_log) {
    std::vector<const json*> pending;
    uint64_t from = std::numeric_limits<uint64_t>::max();
    for (const json& line : manifest.lines()) {
        auto rec = line.find("audit_record");
        if (rec != line.end() && rec->is_object() && text_of(line, "audit_log") == audit_log) {
            pending.push_back(&*rec);
            const auto offset = line.find("audit_log_offset");
            // Reading starts at the smallest offset of all the lines. Offsets 900 and 400 give
            // 400; a line without a usable offset counts as 0 and has the log read from its start.
            from = std::min(from, offset != line.end() && offset->is_number_unsigned()
                                      ? offset->get<uint64_t>()
                                      : uint64_t{0});
        }
    }
    if (pending.empty()) return 0;
    const std::lock_guard<std::mutex> lock(commit_mutex());
    std::set<std::string> wanted;
    for (const json* rec : pending) wanted.insert(text_of(*rec, "ts"));
    const auto present = process_records_in(audit_log, wanted, from);
    size_t appended = 0;
    for (const json* rec : pending) {
        // doc_id and ts together identify a record, since one document may have been masked
        // several times.
        if (present.count({text_of(*rec, "doc_id"), text_of(*rec, "ts")})) continue;
        append_audit_log(audit_log, *rec);
        ++appended;
    }
    return appended;
}

// Failed documents get the same keys with empty output paths, so readers find one shape.
// `audit_log` is null when there is no record, which keeps complete_interrupted_commits from
// taking the line up. commit_document adds the log offset itself.
json DocumentOutcome::manifest_line(const PlannedDocument& doc, const BatchSettings& settings,
                                    const std::string& audit_log) const {
    json line = json::object();
    line["input"] = doc.source.input;
    line["input_sha256"] = doc.input_sha256;
    line["policy_sha256"] = settings.policy_sha256;
    line["mode"] = settings.mode;
    json outputs = json::object();
    outputs["masked"] = masked;
    outputs["report_html"] = report_html;
    outputs["payload_json"] = payload_json;
    outputs["csv"] = csv;
    line["outputs"] = std::move(outputs);
    line["outcome"] = outcome;
    line["message"] = message;
    line["doc_id"] = doc.doc_id;
    line["summary"] = summary.is_null() ? json::object() : summary;
    line["audit_log"] = audit_record.is_object() ? json(audit_log) : json(nullptr);
    line["audit_record"] = audit_record;
    return line;
}

// `line` must be a JSON object. The list of warnings is not stored and stays empty here; their
// text survives in `message`.
DocumentOutcome DocumentOutcome::from_manifest_line(const json& line) {
    DocumentOutcome o;
    o.outcome = text_of(line, "outcome");
    o.message = text_of(line, "message");
    auto it = line.find("outputs");
    if (it != line.end() && it->is_object()) {
        o.masked = text_of(*it, "masked");
        o.report_html = text_of(*it, "report_html");
        o.payload_json = text_of(*it, "payload_json");
        o.csv = text_of(*it, "csv");
    }
    auto rec = line.find("audit_record");
    if (rec != line.end()) o.audit_record = *rec;
    o.summary = line.value("summary", json::object());
    return o;
}

std::vector<std::string> run_warnings(const DocumentReport& report) {
    using Key = DocumentReport::Key;
    std::vector<std::string> out;
    // Only warning lists whose key the report carries are taken, in the order of the keys.
    for (Key k : report.keys) {
        const std::vector<std::string>* list = k == Key::docx_warnings  ? &report.docx_warnings
                                               : k == Key::pdf_warnings ? &report.pdf_warnings
                                                                        : nullptr;
        if (list) out.insert(out.end(), list->begin(), list->end());
    }
    std::vector<std::pair<std::string, int>> unplaced;
    // Hits are grouped by reason, in order of first appearance, so a long document gives one line
    // per problem: three hits sharing a reason end in "(3 findings)", a single one in "(1
    // finding)".
    for (const Hit& hit : report.mask.hits) {
        if (hit.reason.rfind("warning:", 0) != 0) continue;
        auto found = std::find_if(unplaced.begin(), unplaced.end(),
                                  [&](const auto& e) { return e.first == hit.reason; });
        if (found == unplaced.end())
            unplaced.emplace_back(hit.reason, 1);
        else
            ++found->second;
    }
    for (const auto& [reason, n] : unplaced)
        out.push_back(reason + " (" + std::to_string(n) + " finding" + (n == 1 ? "" : "s") + ")");
    return out;
}

// Entries starting with "info:" are kept in the message but do not change the outcome: a report
// with nothing else still counts as masked without warnings.
void classify_success(const DocumentReport& report, DocumentOutcome& out) {
    out.warnings = run_warnings(report);
    const bool warned = std::any_of(out.warnings.begin(), out.warnings.end(),
                                    [](const std::string& w) { return w.rfind("info:", 0) != 0; });
    out.outcome = warned ? OUTCOME_MASKED_WITH_WARNINGS : OUTCOME_MASKED;
    out.message.clear();
    for (const std::string& w : out.warnings) out.message += (out.message.empty() ? "" : "; ") + w;
}

void classify_failure(const std::exception& e, DocumentOutcome& out, const std::string& input) {
    // A failed post-check is a leak found after masking, not a document the
    // tool declines: the run failed.
    const bool refused =
        dynamic_cast<const DocumentError*>(&e) && !dynamic_cast<const PostCheckFailedError*>(&e);
    out.outcome = refused ? OUTCOME_REFUSED : OUTCOME_FAILED;
    out.message = dynamic_cast<const std::bad_alloc*>(&e)
                      ? std::string("not enough memory to process the document")
                      : failure_message_for(e.what(), input);
    // No record means that commit_document writes a manifest line for the failure and leaves the
    // audit log alone.
    out.audit_record = nullptr;
}

// Shortens a message for display next to the file's name: for input /d/a.pdf, "/d/a.pdf: cannot
// open /d/a.pdf" becomes "cannot open the file". The prefix goes first, otherwise it would turn
// into "the file: ".
std::string failure_message_for(const std::string& message, const std::string& input) {
    if (input.empty()) return message;
    std::string out = message;
    if (out.rfind(input + ": ", 0) == 0) out.erase(0, input.size() + 2);
    // Every line that reports the failure names the file already.
    for (size_t at = out.find(input); at != std::string::npos; at = out.find(input, at))
        out.replace(at, input.size(), "the file");
    return out;
}

namespace {

// A document that does not count as done keeps nothing: neither its outputs
// nor the backup copy its run made.
void remove_outputs(const PlannedDocument& doc, DocumentOutcome& o) {
    std::error_code ec;
    // Has to come before the loop, which clears `masked`. An empty `masked` means that this run
    // has no backup copy to take back.
    if (!o.masked.empty()) fs::remove(fs::path(doc.out_dir) / "backup" / doc.doc_id, ec);
    for (std::string* p : {&o.masked, &o.report_html, &o.payload_json, &o.csv}) {
        if (!p->empty()) fs::remove(*p, ec);
        // Clearing the paths keeps a later manifest line from naming files that are gone.
        p->clear();
    }
}

}  // namespace

// Masks one document and reports failures in the returned outcome instead of throwing them.
// Nothing is recorded here: the audit record is only handed back, and the caller commits it.
DocumentOutcome run_document(const PlannedDocument& doc, const std::string& base_dir,
                             MaskingEngine& engine, bool strict) {
    DocumentOutcome out;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(doc.source.input, ec)) throw DocumentError("no such file");
        // A controller is made per document because the output folder is fixed when it is built
        // and differs between subfolders; the engine is the costly part and is reused.
        AppController controller(base_dir, &engine, {}, doc.out_dir);
        json record;
        controller.set_audit_sink([&record](const json& r) { record = r; });
        ProcessResult r = controller.process_file(doc.source.input);
        // Stamped once, here. The manifest line and the audit log then carry the same ts, by which
        // the two are matched after a kill.
        record["ts"] = _audit_timestamp();
        out.audit_record = std::move(record);
        out.masked = r.out_masked_path;
        out.report_html = r.out_report_html;
        out.payload_json = r.out_payload_json;
        out.csv = r.out_csv_path;
        out.summary = hit_summary_to_json(r.report.mask.summary);
        classify_success(r.report, out);
        if (strict && out.outcome == OUTCOME_MASKED_WITH_WARNINGS) {
            size_t blocking = 0;
            // Counts only what made the outcome a warning; with two warnings and one "info:" entry
            // the message says 2.
            for (const std::string& w : out.warnings) blocking += w.rfind("info:", 0) != 0;
            remove_outputs(doc, out);
            out.outcome = OUTCOME_FAILED;
            out.message = "--strict: the run has " + std::to_string(blocking) +
                          " warning(s); its outputs were removed";
            out.audit_record = nullptr;
        }
    } catch (const std::exception& e) {
        classify_failure(e, out, doc.source.input);
    }
    return out;
}

namespace {

// The kill-and-resume tests stop the process at a known point instead of
// racing it: with MIREVAL_TEST_STOP_AFTER_COMMITS=N the process stops itself
// (SIGSTOP) right after its Nth committed document, while it still holds the
// commit lock, so no other document can be committed before the test's kill.
void stop_here_for_tests() {
    // Read once per process. An unset variable or one that is not a number gives 0, which switches
    // the stop off.
    static const long stop_after = [] {
        const char* v = std::getenv("MIREVAL_TEST_STOP_AFTER_COMMITS");
        return v ? std::strtol(v, nullptr, 10) : 0L;
    }();
    // A plain counter is enough, because the only caller holds the commit lock.
    static long committed = 0;
    if (stop_after > 0 && ++committed == stop_after) std::raise(SIGSTOP);
}

}  // namespace

// Records one outcome, the manifest line first and the log second. In the other order a kill in
// between would leave a log record the manifest does not know, and the next run would mask the
// document again and log it twice.
json commit_document(RunManifest& manifest, const PlannedDocument& doc,
                     const DocumentOutcome& outcome, const BatchSettings& settings,
                     const std::string& audit_log) {
    const std::lock_guard<std::mutex> lock(commit_mutex());
    json line = outcome.manifest_line(doc, settings, audit_log);
    const std::string doc_id = text_of(outcome.audit_record, "doc_id");
    const std::string ts = text_of(outcome.audit_record, "ts");
    // A record is appended only after its manifest line is written, so unless
    // this very result was committed before (the same record on the input's
    // last line), only what the log gains from here on can hold it: the check
    // reads that, not the whole log.
    const json* previous = manifest.latest(doc.source.input);
    // Worked out before the append below, which makes the new line the latest one. A failed
    // document has empty doc_id and ts; whatever the comparison gives, its `from` is not used.
    const bool seen_before = previous && previous->contains("audit_record") &&
                             text_of(previous->at("audit_record"), "doc_id") == doc_id &&
                             text_of(previous->at("audit_record"), "ts") == ts;
    const uint64_t from = seen_before ? 0 : audit_log_end_offset(audit_log);
    // Stored so that complete_interrupted_commits can start reading there instead of at the
    // beginning of the log.
    if (outcome.audit_record.is_object()) line["audit_log_offset"] = from;
    manifest.append(line);
    if (outcome.audit_record.is_object() && !audit_log_has(audit_log, from, doc_id, ts))
        append_audit_log(audit_log, outcome.audit_record);
    stop_here_for_tests();
    return line;
}

// Works through the plan and returns once every document has been reported. Observer calls come
// from the worker threads, one at a time under `report_mutex`; an observer must not throw, since
// an exception leaving a pool thread ends the program.
BatchCounts run_batch(const std::vector<PlannedDocument>& plan, const std::string& base_dir,
                      const BatchSettings& settings, RunManifest& manifest,
                      const std::string& audit_log, size_t jobs, const EngineFactory& make_engine,
                      const BatchObserver& observer) {
    const auto t0 = std::chrono::steady_clock::now();
    BatchCounts counts;
    std::mutex report_mutex;  // observer calls and counts, one at a time
    std::atomic<size_t> next{0};

    auto report = [&](const PlannedDocument& doc, const DocumentOutcome& o, bool skipped) {
        const std::lock_guard<std::mutex> lock(report_mutex);
        if (skipped)
            ++counts.skipped;
        else if (o.outcome == OUTCOME_MASKED)
            ++counts.masked;
        else if (o.outcome == OUTCOME_MASKED_WITH_WARNINGS)
            ++counts.masked_with_warnings;
        else if (o.outcome == OUTCOME_REFUSED)
            ++counts.refused;
        else
            ++counts.failed;
        // Problems are listed in the order documents finish, which with several threads may differ
        // from the plan.
        if (!skipped && (o.outcome == OUTCOME_REFUSED || o.outcome == OUTCOME_FAILED))
            counts.problems.emplace_back(doc.source.display, o.message);
        if (observer.finished) observer.finished(doc, o, skipped);
    };

    const size_t runnable = static_cast<size_t>(std::count_if(
        plan.begin(), plan.end(), [](const auto& d) { return d.action == PlanAction::Run; }));
    // No more threads than documents to run, but at least one: 8 jobs and 3 runnable documents
    // give 3 threads, and a plan with nothing to run still needs one to report its skipped and
    // refused entries.
    const size_t threads = std::max<size_t>(1, std::min(jobs, runnable));

    auto work = [&]() {
        std::unique_ptr<MaskingEngine> engine;
        std::string engine_error;
        // The shared counter hands each index to exactly one thread, so a slow document holds up
        // only its own thread.
        for (size_t i = next++; i < plan.size(); i = next++) {
            const PlannedDocument& doc = plan[i];
            if (doc.action == PlanAction::Skip) {
                // Skipped documents are reported from their old manifest line and get no new one,
                // nor a `started` call.
                report(doc, DocumentOutcome::from_manifest_line(doc.previous), true);
                continue;
            }
            {
                const std::lock_guard<std::mutex> lock(report_mutex);
                if (observer.started) observer.started(doc);
            }
            DocumentOutcome o;
            if (doc.action == PlanAction::Refuse) {
                o.outcome = OUTCOME_REFUSED;
                o.message = doc.message;
            } else {
                // Built on the first document that needs it, so a plan of skips and refusals costs
                // no engine. A build error is remembered and fails this thread's later documents
                // without another attempt.
                if (!engine && engine_error.empty()) {
                    try {
                        engine = make_engine();
                        // The documents already fill the cores: each is
                        // scanned and rendered by one thread and one process.
                        if (threads > 1 && engine && engine->fast_analyzer)
                            engine->fast_analyzer->set_max_threads(1);
                    } catch (const std::exception& e) {
                        engine_error = e.what();
                    }
                }
                if (engine) {
                    set_page_progress([&](int done, int total) {
                        const std::lock_guard<std::mutex> lock(report_mutex);
                        if (observer.pages) observer.pages(doc, done, total);
                    });
                    o = run_document(doc, base_dir, *engine, settings.strict);
                    // Taken away again because the callback refers to this document; progress must
                    // not be credited to it after its run.
                    set_page_progress({});
                } else {
                    o.outcome = OUTCOME_FAILED;
                    o.message = "the masking engine is not available: " + engine_error;
                }
            }
            try {
                commit_document(manifest, doc, o, settings, audit_log);
            } catch (const std::exception& e) {
                // Without its line and record the document is not done: its
                // outputs go, and a later run does it again.
                remove_outputs(doc, o);
                // Starts from an empty outcome, so the observer sees no warnings, summary or audit
                // record of a result that was not kept.
                o = DocumentOutcome{};
                o.outcome = OUTCOME_FAILED;
                o.message = std::string("not recorded: ") + e.what();
            }
            report(doc, o, false);
        }
    };

    // A single worker runs on the caller's thread, without a pool.
    if (threads == 1) {
        work();
    } else {
        std::vector<std::thread> pool;
        for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
        for (std::thread& th : pool) th.join();
    }
    counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return counts;
}

}  // namespace mireval
