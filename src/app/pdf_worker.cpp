#include "pdf_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "atomic_io.h"
#include "engine_policy.h"
#include "fast_regex.h"
#include "document_report.h"
#include "mask_report_json.h"
#include "policy_loader.h"
#include "text/utf.h"

// Handed to posix_spawn, so the worker inherits the caller's environment variables.
extern char** environ;

// Under AddressSanitizer the shadow memory alone is larger than any sane
// address-space cap, so only the time budget applies there.
#if defined(__SANITIZE_ADDRESS__)
#define MIREVAL_NO_ADDRESS_CAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIREVAL_NO_ADDRESS_CAP 1
#endif
#endif

namespace mireval {

namespace fs = std::filesystem;

namespace {

// Exit codes of the worker besides 0 (result written).
constexpr int EXIT_FAILED = 1;       // an error result was written
// Must stay distinct from 2, which run_pdf_worker returns for too few arguments. read_result
// recognises this code without needing an answer file.
constexpr int EXIT_OUT_OF_MEMORY = 3;

// Lines of the worker's error output passed on to the log, at most.
constexpr size_t MAX_FORWARDED_LINES = 20;

// The budget counts the processor time the worker (and the renderer it
// forks) spends, so that a machine busy with other work slows a document
// down without refusing it. A worker that spends no processor time at all
// (blocked for ever) still ends after this many budgets of wall-clock time.
constexpr double WALL_CLOCK_BUDGETS = 4.0;

// How often the processor time of a running worker is read.
constexpr int CPU_READ_MS = 100;

// Processor seconds of process `pid` and of the children it has reaped, from
// /proc; negative when they cannot be read.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold blanks and brackets; the fields
    // after its closing bracket are plain numbers.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1.0;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    double ticks = 0.0;
    // Fields 3 to 17; utime, stime, cutime and cstime are 14 to 17.
    for (int n = 3; n <= 17 && rest >> field; ++n)
        if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
    if (!rest) return -1.0;
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The environment of the worker: the caller's, with OpenMP held to one thread
// per parallel region. Tesseract's threads otherwise spin on cores that other
// work (another document, the batch's other jobs) holds, and a one-page scan
// then takes minutes instead of seconds; the route reads several pages at
// once instead. OpenMP reads these only when a program starts.
std::vector<std::string> worker_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("OMP_THREAD_LIMIT=", 0) == 0 || entry.rfind("OMP_WAIT_POLICY=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("OMP_THREAD_LIMIT=1");
    env.push_back("OMP_WAIT_POLICY=PASSIVE");
    return env;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only ever into a PrivateFolder (the request, the worker's result), where
// no link can stand that truncating would follow.
void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw Error("cannot write " + path.string());
}

std::string seconds_text(double seconds) {
    std::string s = std::to_string(seconds);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// At most one outcome is filled in: timed_out, exited with its code, or a signal number. The
// defaults of the others stay as they are.
struct WorkerExit {
    bool timed_out = false;
    bool exited = false;
    int code = -1;
    int signal = 0;
};

// Starts the worker and waits for it, killing it when it has used `seconds`
// of processor time, or WALL_CLOCK_BUDGETS times that on the clock.
WorkerExit run_worker(const std::string& worker, const std::vector<std::string>& args,
                      const fs::path& stderr_path, double seconds) {
    std::vector<std::string> argv_text{worker, PDF_WORKER_COMMAND};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string err = stderr_path.string();
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text = worker_environment();
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, worker.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw Error("cannot start the PDF worker " + worker + ": " + std::generic_category().message(rc));

    WorkerExit out;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds * WALL_CLOCK_BUDGETS));
    auto over_budget = [&] {
        const double cpu = cpu_seconds_of(pid);
        return cpu > seconds || std::chrono::steady_clock::now() >= deadline;
    };
    // Woken the moment the worker ends (a batch goes straight on to its next
    // document), and every CPU_READ_MS to read its processor time; where the
    // kernel has no process descriptors, by polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            if (over_budget()) break;
            pollfd p{pidfd, POLLIN, 0};
            const int ready = ::poll(&p, 1, CPU_READ_MS);
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
        ::close(pidfd);
    }
    auto pause = std::chrono::milliseconds(5);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) throw Error("lost the PDF worker: " + std::generic_category().message(errno));
        if (over_budget()) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            out.timed_out = true;
            return out;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status)) {
        out.exited = true;
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// Does nothing for an empty log function. A missing file makes the first getline fail, so it
// forwards no lines.
void forward_log(const fs::path& stderr_path, const LogFn& log_fn) {
    if (!log_fn) return;
    std::ifstream in(stderr_path, std::ios::binary);
    std::string line;
    for (size_t n = 0; n < MAX_FORWARDED_LINES && std::getline(in, line); ++n)
        log_fn("pdf worker: " + line);
}

// The worker's answer, or the refusal that its end calls for.
json read_result(const WorkerExit& exit, const fs::path& result_path, const std::string& src,
                 const ProcessingLimits& limits) {
    // The order of the checks matters. Timeout and the out-of-memory code are settled before the
    // file is looked at, as either may leave it absent or half written.
    const std::string prefix = src + " exceeds the processing limits: ";
    if (exit.timed_out)
        throw ProcessingLimitError(prefix + "not done within " + seconds_text(limits.seconds) +
                                   " s (limits.pdf_seconds)");
    if (exit.exited && exit.code == EXIT_OUT_OF_MEMORY)
        throw ProcessingLimitError(prefix + "needs more than " + std::to_string(limits.memory_mb) +
                                   " MB of memory (limits.pdf_memory_mb)");
    json result;
    std::error_code ec;
    if (fs::exists(result_path, ec)) {
        // Invalid JSON comes back as a discarded value instead of an exception, and a missing file
        // leaves result null. Both then count as no answer.
        result = json::parse(read_all(result_path), nullptr, /*allow_exceptions=*/false);
    }
    const bool answered = !result.is_discarded() && result.is_object();
    if (exit.exited && !answered)
        throw Error("the PDF worker gave no answer for " + src + " (exit code " +
                    std::to_string(exit.code) + ")");
    // A worker ended by a signal is refused even if it left a readable answer, so everything below
    // deals with a normal exit and a JSON object.
    if (!exit.exited) {
        // The readers abort when an allocation fails, so a worker that died
        // without an answer most likely met the memory cap.
        throw ProcessingLimitError(prefix + "the reader stopped (signal " + std::to_string(exit.signal) +
                                   ") within the memory budget of " +
                                   std::to_string(limits.memory_mb) + " MB (limits.pdf_memory_mb)");
    }
    if (result.value("ok", false)) return result;
    // Rebuilds the exception type the worker caught, so callers can tell policy, document and
    // post-check failures apart across the process boundary. An unfamiliar kind becomes a plain
    // Error.
    const std::string kind = result.value("kind", "");
    const std::string message = result.value("message", "PDF worker failed");
    if (kind == "memory")
        throw ProcessingLimitError(prefix + "needs more than " + std::to_string(limits.memory_mb) +
                                   " MB of memory (limits.pdf_memory_mb)");
    if (kind == "post_check")
        throw PostCheckFailedError(post_check_from_dict(result.value("post_check", json::object())));
    if (kind == "policy") throw PolicyError(message);
    if (kind == "document") throw DocumentError(message);
    throw Error(message);
}

// The finiteness test is needed besides the sign test, because NaN compares false with d <= 0 and
// would pass. Strings and booleans are not numbers here, so they are refused.
std::optional<double> positive_number(const json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d <= 0) return std::nullopt;
    return d;
}

bool is_executable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Sets the soft and the hard limit alike, so an unprivileged process cannot raise it again. It
// applies to the calling process, which is why the worker calls it and the parent does not. 512 MB
// gives 536870912 bytes.
void cap_address_space([[maybe_unused]] long long memory_mb) {
#ifndef MIREVAL_NO_ADDRESS_CAP
    const rlim_t bytes = static_cast<rlim_t>(memory_mb) * 1024 * 1024;
    rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &lim);
#endif
}

json error_result(const char* kind, const std::string& message) {
    json out = json::object();
    out["ok"] = false;
    out["kind"] = kind;
    out["message"] = message;
    return out;
}

}  // namespace

void _write_report_json(std::ostream& out, DocumentReport& report) {
    constexpr size_t SLICE = 2000;
    std::vector<Hit> hits = std::move(report.mask.hits);
    std::vector<HitExtras> extras = std::move(report.hit_extras);
    std::optional<std::vector<ReviewItem>> review = std::move(report.review);
    report.mask.hits.clear();
    report.hit_extras.clear();
    report.review.emplace();  // the shell's review list, empty
    const std::string shell = document_report_to_json(report, {}).dump();
    const std::string lists = "\"hits\":[],\"review\":[]";
    // Strings in the dump have their quotes escaped, so the first match is
    // the keys themselves.
    const size_t at = shell.find(lists);
    if (at == std::string::npos) throw Error("report without its lists of hits");
    out.write(shell.data(), static_cast<std::streamsize>(at));
    out << "\"hits\":[";
    std::vector<std::string> flagged;  // the engine's review list, made from the hits' flags
    bool first = true;
    for (size_t a = 0; a < hits.size(); a += SLICE) {
        const size_t b = std::min(hits.size(), a + SLICE);
        DocumentReport slice;
        slice.mask.doc_id = report.mask.doc_id;
        slice.mask.hits.assign(std::make_move_iterator(hits.begin() + static_cast<long>(a)),
                               std::make_move_iterator(hits.begin() + static_cast<long>(b)));
        // The extras run only as far as the last hit that has some.
        if (a < extras.size())
            slice.hit_extras.assign(extras.begin() + static_cast<long>(a),
                                    extras.begin() + static_cast<long>(std::min(b, extras.size())));
        if (review) slice.review.emplace();
        const json part = document_report_to_json(slice, {});
        for (const json& h : part["hits"]) {
            out << (first ? "" : ",") << h.dump();
            first = false;
        }
        if (!review)
            for (const json& h : part["review"]) flagged.push_back(h.dump());
    }
    out << "],\"review\":[";
    first = true;
    if (review) {
        for (size_t a = 0; a < review->size(); a += SLICE) {
            const size_t b = std::min(review->size(), a + SLICE);
            DocumentReport slice;
            slice.mask.doc_id = report.mask.doc_id;
            slice.review.emplace(std::make_move_iterator(review->begin() + static_cast<long>(a)),
                                 std::make_move_iterator(review->begin() + static_cast<long>(b)));
            const json part = document_report_to_json(slice, {});
            for (const json& h : part["review"]) {
                out << (first ? "" : ",") << h.dump();
                first = false;
            }
        }
    } else {
        for (const std::string& h : flagged) {
            out << (first ? "" : ",") << h;
            first = false;
        }
    }
    out << "]";
    out.write(shell.data() + at + lists.size(),
              static_cast<std::streamsize>(shell.size() - at - lists.size()));
}

// An absent or null section or value keeps the default, while one of the wrong type or range
// throws PolicyError rather than being ignored.
ProcessingLimits processing_limits_of(const json& policy) {
    ProcessingLimits limits;
    if (!policy.is_object()) return limits;
    const auto it = policy.find("limits");
    if (it == policy.end() || it->is_null()) return limits;
    if (!it->is_object()) throw PolicyError("policy section 'limits' is not a mapping");
    if (const auto s = it->find("pdf_seconds"); s != it->end() && !s->is_null()) {
        const auto v = positive_number(*s);
        if (!v) throw PolicyError("limits.pdf_seconds is not a positive number: " + s->dump());
        limits.seconds = *v;
    }
    if (const auto m = it->find("pdf_memory_mb"); m != it->end() && !m->is_null()) {
        const auto v = positive_number(*m);
        // Below a few dozen megabytes not even the reader itself starts; above
        // a terabyte the cap means nothing.
        if (!v || *v < 64 || *v > 1024.0 * 1024)
            throw PolicyError("limits.pdf_memory_mb is not a number from 64 to 1048576: " + m->dump());
        // Drops a fraction, so 512.9 becomes 512. The range was checked first, which keeps both
        // this cast and the later multiplication to bytes from overflowing.
        limits.memory_mb = static_cast<long long>(*v);
    }
    return limits;
}

// Returns an empty string when no worker is found. The order is the environment variable, then the
// folder of the running program, then the build tree if compiled in.
std::string pdf_worker_executable() {
    if (const char* env = std::getenv("MIREVAL_PDF_WORKER"); env && *env)
        return is_executable(env) ? std::string(env) : std::string();
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // The full program first: the launcher mireval-mask would only start it.
        for (const char* name : {"mireval-mask-full", "mireval-mask"}) {
            const fs::path beside = self.parent_path() / name;
            if (is_executable(beside)) return beside.string();
        }
    }
#ifdef MIREVAL_BUILD_TREE_CLI
    if (is_executable(MIREVAL_BUILD_TREE_CLI)) return MIREVAL_BUILD_TREE_CLI;
#endif
    return "";
}

PdfRunOptions pdf_run_options_for(const MaskingEngine& engine) {
    PdfRunOptions run;
    run.second_renderer = !(engine.fast_analyzer && engine.fast_analyzer->max_threads() == 1);
    if (engine.fast_analyzer) run.ocr_threads = engine.fast_analyzer->max_threads();
    return run;
}

PipelineResult process_pdf_file_in_worker(const std::string& src_path, const std::string& dst_path,
                                          const MaskingEngine& engine, const ProcessingLimits& limits,
                                          const std::string& worker, const LogFn& log_fn) {
    const fs::path dst(dst_path);
    std::error_code ec;
    if (fs::exists(src_path, ec) && fs::exists(dst, ec) && fs::equivalent(src_path, dst, ec))
        throw DocumentError("the output path is the input itself: " + dst_path);
    const fs::path parent = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
    // Beside the output, so that the finished file is renamed into place.
    std::string prefix = ".";
    prefix += dst.filename().string();
    prefix += ".worker-";
    PrivateFolder scratch(parent, prefix);
    const fs::path request_path = scratch.path() / "request.json";
    const fs::path result_path = scratch.path() / "result.json";
    const fs::path out_path = scratch.path() / "masked.pdf";

    json request = json::object();
    request["task"] = "process";
    request["memory_mb"] = limits.memory_mb;
    request["policy_path"] = engine.policy_path;
    request["base_dir"] = engine.base_dir;
    request["policy"] = engine.policy;
    request["enable_ocr_normalize"] = engine.enable_ocr_normalize;
    json once = json::array();
    for (const auto& t : engine.runtime.once_allowlist) once.push_back(to_utf8(t));
    request["once_allowlist"] = std::move(once);
    request["forced_masks"] = engine.runtime.forced_masks;
    request["keep_spans"] = engine.runtime.keep_spans;
    // Absent (an older caller): the worker's defaults.
    if (engine.fast_analyzer && engine.fast_analyzer->max_threads() != 0)
        request["max_threads"] = engine.fast_analyzer->max_threads();
    write_all(request_path, request.dump());

    const WorkerExit exit = run_worker(
        worker, {request_path.string(), result_path.string(), src_path, out_path.string()},
        scratch.path() / "stderr.txt", limits.seconds);
    forward_log(scratch.path() / "stderr.txt", log_fn);
    json result = read_result(exit, result_path, src_path, limits);

    fs::rename(out_path, dst, ec);
    if (ec) throw DocumentError("cannot write " + dst_path + ": " + ec.message());
    PipelineResult r;
    r.original_text = from_utf8(result.value("original_text", ""));
    r.masked_text = from_utf8(result.value("masked_text", ""));
    r.report = document_report_from_json(result["report"]);
    r.out_path = dst_path;
    return r;
}

PostCheckResult inspect_pdf_in_worker(const std::string& path, const std::vector<std::string>& terms,
                                      const ProcessingLimits& limits, const std::string& worker) {
    PrivateFolder scratch(fs::temp_directory_path(), "mireval_inspect_");
    const fs::path request_path = scratch.path() / "request.json";
    const fs::path result_path = scratch.path() / "result.json";
    json request = json::object();
    request["task"] = "inspect";
    request["memory_mb"] = limits.memory_mb;
    request["terms"] = terms;
    write_all(request_path, request.dump());
    const WorkerExit exit = run_worker(worker, {request_path.string(), result_path.string(), path},
                                       scratch.path() / "stderr.txt", limits.seconds);
    json result = read_result(exit, result_path, path, limits);
    return post_check_from_dict(result.value("post_check", json::object()));
}

int run_pdf_worker(int argc, char** argv) {
    if (argc < 5) return 2;
    const fs::path result_path = argv[3];
    const std::string input = argv[4];
    json out;
    int code = 0;
    try {
        const json request = json::parse(read_all(argv[2]));
        cap_address_space(request.value("memory_mb", DEFAULT_PDF_MEMORY_MB));
        const std::string task = request.value("task", "");
        if (task == "inspect") {
            std::vector<std::string> terms;
            for (const json& t : request.value("terms", json::array())) terms.push_back(t.get<std::string>());
            out = json::object();
            out["ok"] = true;
            out["post_check"] = inspect_pdf(input, terms).to_dict();
        } else if (task == "process" && argc >= 6) {
            // The engine is built from the caller's policy as it stands in
            // memory (the mode of a run may differ from the file).
            Policy policy = request.value("policy", json::object());
            MaskingEngine engine(engine_settings_of(policy), request.value("base_dir", ""), {},
                                 request.value("enable_ocr_normalize", true));
            engine.policy = std::move(policy);
            engine.policy_path = request.value("policy_path", "");
            for (const json& t : request.value("once_allowlist", json::array()))
                engine.runtime.once_allowlist.push_back(from_utf8(t.get<std::string>()));
            engine.runtime.forced_masks = request.value("forced_masks", json::array());
            engine.runtime.keep_spans = request.value("keep_spans", json::array());
            if (engine.fast_analyzer)
                engine.fast_analyzer->set_max_threads(request.value("max_threads", 0u));
            // Log lines (one per OCR page) go to stderr, which the caller
            // forwards to its own log once the worker is done.
            PipelineResult r = process_pdf_file(
                input, argv[5], engine, [](const std::string& line) { std::cerr << line << "\n"; },
                pdf_run_options_for(engine));
            // Written piece by piece, each freed before the next is made: a
            // long document's texts would otherwise be held four times over
            // (as text, in the report's text keys, in the tree and in its
            // dump). The report's text keys stay, empty: the caller takes
            // the texts from the top level.
            // The caller's PrivateFolder holds the result file, as write_all's.
            std::ofstream file(result_path, std::ios::binary | std::ios::trunc);
            file << "{\"ok\":true,\"original_text\":";
            file << json(to_utf8(r.original_text)).dump();
            std::u32string().swap(r.original_text);
            file << ",\"masked_text\":";
            file << json(to_utf8(r.masked_text)).dump();
            std::u32string().swap(r.masked_text);
            file << ",\"report\":";
            _write_report_json(file, r.report);
            file << "}";
            file.close();
            if (!file) throw Error("cannot write " + result_path.string());
            return 0;
        } else {
            out = error_result("error", "unknown PDF worker request");
            code = EXIT_FAILED;
        }
    } catch (const std::bad_alloc&) {
        out = error_result("memory", "out of memory");
        code = EXIT_OUT_OF_MEMORY;
    } catch (const PostCheckFailedError& e) {
        out = error_result("post_check", e.what());
        out["post_check"] = e.result().to_dict();
        code = EXIT_FAILED;
    } catch (const PolicyError& e) {
        out = error_result("policy", e.what());
        code = EXIT_FAILED;
    } catch (const DocumentError& e) {
        out = error_result("document", e.what());
        code = EXIT_FAILED;
    } catch (const std::exception& e) {
        out = error_result("error", e.what());
        code = EXIT_FAILED;
    }
    try {
        write_all(result_path, out.dump());
    } catch (const std::bad_alloc&) {
        return EXIT_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return EXIT_FAILED;
    }
    return code;
}

}  // namespace mireval
