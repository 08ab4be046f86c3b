#include "batch.h"
#include "engine_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app_controller.h"
#include "audit_log.h"
#include "bootstrap.h"
#include "pdf/pdf_fixtures.h"
#include "pipelines/docx_fixture.h"

namespace mireval {
namespace {

namespace fs = std::filesystem;

using fixture::slurp;

// Creates missing parent folders and replaces existing content; the resume test relies on the
// latter to edit an input.
void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

class BatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("mireval_batch_" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "home");
        old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
        // HOME has to move before ensure_bootstrap, which creates files below it; otherwise the
        // test would write into the real home.
        setenv("HOME", (root_ / "home").c_str(), 1);
        base_ = root_ / "base";
        ensure_bootstrap(base_.string());
        audit_log_ = AppController::resolve_audit_log_path(base_.string());
    }
    void TearDown() override {
        setenv("HOME", old_home_.c_str(), 1);
        fs::remove_all(root_);
    }

    BatchSettings settings(const fs::path& out) const {
        BatchSettings s;
        s.out_root = out.string();
        // A plain label is enough here, because planning compares it with the value in the
        // manifest; the resume test changes it to "policy-2" to stand for another policy.
        s.policy_sha256 = "policy-1";
        return s;
    }

    std::unique_ptr<MaskingEngine> engine() const {
        return std::make_unique<MaskingEngine>(load_masking_engine(
            (base_ / "resources/masking_policy.yaml").string(), base_.string()));
    }

    BatchCounts run(const std::vector<PlannedDocument>& plan, const BatchSettings& s,
                    RunManifest& manifest, size_t jobs) {
        // run_batch gets a factory instead of an engine, so the engines are built from the policy
        // file as the run asks for them.
        return run_batch(plan, base_.string(), s, manifest, audit_log_, jobs,
                         [this] { return engine(); }, {});
    }

    // doc_id -> number of process_file records in the audit log.
    std::map<std::string, int> records_per_doc() const {
        std::map<std::string, int> out;
        std::ifstream in(audit_log_);
        std::string line;
        while (std::getline(in, line)) {
            // With exceptions switched off, a line that is not JSON gives a discarded value. It
            // fails is_object below, which also has to come first because value() throws on
            // anything but an object.
            const json rec = json::parse(line, nullptr, false);
            if (rec.is_object() && rec.value("action", "") == "process_file")
                ++out[rec.value("doc_id", "")];
        }
        return out;
    }

    fs::path root_, base_;
    std::string audit_log_, old_home_;
};

std::vector<std::string> displays(const WalkResult& w) {
    std::vector<std::string> out;
    for (const BatchInput& in : w.inputs) out.push_back(in.display);
    return out;
}

TEST(BatchDocument, ExtensionsAFolderWalkTakes) {
    const std::pair<const char*, bool> cases[] = {
        {"a.txt", true},  {"b.DOCX", true}, {"c.Pdf", true},     {"d.md", true},
        {"e.csv", true},  {"f.png", false}, {"g.xlsx", false},   {"noext", false},
        {".txt", false},  {"h.doc", false}, {"dir/i.tsv", true}, {"j.docm", true},
        {"k.DOTX", true}, {"l.dotm", true},
    };
    for (auto [name, taken] : cases) EXPECT_EQ(is_batch_document(name), taken) << name;
}

TEST_F(BatchTest, WalkLeavesOutHiddenLockFilesLinksOutAndTheOutputRoot) {
    const fs::path in = root_ / "dataroom";
    write(in / "a" / "契約書.docx", "x");
    write(in / "b" / "契約書.docx", "x");
    write(in / "a" / "~$契約書.docx", "lock");
    write(in / "a" / ".hidden.txt", "x");
    write(in / ".git" / "notes.txt", "x");
    write(in / "b" / "scan.png", "x");
    write(in / "memo.TXT", "x");
    write(root_ / "elsewhere" / "secret.txt", "x");
    write(in / "masked" / "masked_memo.TXT", "an earlier run's output");
    fs::create_symlink(root_ / "elsewhere" / "secret.txt", in / "a" / "out_link.txt");
    fs::create_directory_symlink(root_ / "elsewhere", in / "out_dir_link");
    // This link stays inside the tree and points to a file, so it is taken under its own name,
    // unlike the links that lead out.
    fs::create_symlink(in / "memo.TXT", in / "b" / "memo_link.txt");
    // Following this link would list the documents of a again under b.
    fs::create_directory_symlink(in / "a", in / "b" / "loop");

    const WalkResult w =
        collect_inputs({in.string(), (root_ / "single.txt").string()}, (in / "masked").string());
    // The order is sorted and part of the contract: a folder listing has no fixed order of its
    // own, and the planning tests address documents by index.
    EXPECT_EQ(displays(w), (std::vector<std::string>{
                               "dataroom/a/契約書.docx", "dataroom/b/memo_link.txt",
                               "dataroom/b/契約書.docx", "dataroom/memo.TXT", "single.txt"}));
    // rel_dir is relative to the named folder and leaves out that folder's own name, so a file
    // directly inside it has an empty one. The display name keeps the folder's name.
    EXPECT_EQ(w.inputs[0].rel_dir, "a");
    EXPECT_EQ(w.inputs[3].rel_dir, "");
    EXPECT_EQ(w.inputs[4].input,
              (root_ / "single.txt").string());  // named, so taken even though missing
    std::string notes;
    for (const std::string& n : w.notes) notes += n + "\n";
    EXPECT_NE(notes.find("a/out_link.txt: link out of the tree"), std::string::npos) << notes;
    EXPECT_NE(notes.find("out_dir_link: link out of the tree"), std::string::npos) << notes;
    EXPECT_NE(notes.find("b/loop: link to a folder, not followed"), std::string::npos) << notes;
    // Outputs among the inputs would come back as inputs on the next run.
    EXPECT_THROW(collect_inputs({in.string()}, in.string()), Error);
}

TEST_F(BatchTest, PlanMirrorsFoldersAndRefusesOutputNameClashes) {
    const fs::path in = root_ / "in";
    write(in / "a" / "契約書.txt", "1");
    write(in / "b" / "契約書.txt", "2");
    // The order decides who keeps a shared name. "?" sorts before "_", so this file is planned
    // first and claims the safe name, and the file really called 契約書_.txt is the one refused.
    write(in / "b" / "契約書?.txt", "3");  // safe name 契約書_.txt
    write(in / "b" / "契約書_.txt", "4");
    const fs::path out = root_ / "out";
    RunManifest manifest((out / RUN_MANIFEST_NAME).string());
    const auto plan = plan_batch(collect_inputs({in.string()}), manifest, settings(out));
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].out_dir, (out / "a").string());
    EXPECT_EQ(plan[1].out_dir, (out / "b").string());
    EXPECT_EQ(plan[0].action, PlanAction::Run);
    EXPECT_EQ(plan[1].action, PlanAction::Run);
    EXPECT_EQ(plan[2].doc_id, "契約書_.txt");
    EXPECT_EQ(plan[2].action, PlanAction::Run);
    EXPECT_EQ(plan[3].action, PlanAction::Refuse);
    EXPECT_EQ(plan[3].message, "its outputs would overwrite those of in/b/契約書?.txt");

    RunManifest m2((out / RUN_MANIFEST_NAME).string());
    const BatchCounts c = run(plan, settings(out), m2, 2);
    EXPECT_EQ(c.masked, 3u);
    EXPECT_EQ(c.refused, 1u);
    // A lone digit holds nothing to mask and comes out unchanged, so the content tells which input
    // produced the output.
    EXPECT_EQ(slurp(out / "a" / "masked_契約書.txt"), "1");
    EXPECT_EQ(slurp(out / "b" / "masked_契約書.txt"), "2");
    EXPECT_EQ(slurp(out / "b" / "masked_契約書_.txt"), "3");
    // The bootstrapped log starts empty, so three lines mean one record for each masked document
    // and none for the refused one.
    EXPECT_EQ(verify_audit_log(audit_log_)["checked_lines"], 3);
}

// What a second plan does with a document the manifest already has.
TEST_F(BatchTest, ResumeSkipsOnlyWhatIsDoneWithTheSameInputPolicyAndMode) {
    const fs::path in = root_ / "in";
    write(in / "a.txt", "担当：山田太郎\n");
    // Passes planning, since it has a PDF's extension, and is refused when it is processed.
    write(in / "bad.pdf", "not a pdf");
    const fs::path out = root_ / "out";
    {
        // The block ends this manifest object, so the cases below depend on what was saved to the
        // file and not on what was held in memory.
        RunManifest manifest((out / RUN_MANIFEST_NAME).string());
        const auto plan = plan_batch(collect_inputs({in.string()}), manifest, settings(out));
        const BatchCounts c = run(plan, settings(out), manifest, 1);
        EXPECT_EQ(c.masked, 1u);
        EXPECT_EQ(c.refused, 1u);
    }
    struct Case {
        const char* name;
        std::function<void(BatchSettings&)> change;
        PlanAction expected;
    };
    const Case cases[] = {
        {"same run", [](BatchSettings&) {}, PlanAction::Skip},
        {"--force", [](BatchSettings& s) { s.force = true; }, PlanAction::Run},
        {"other policy", [](BatchSettings& s) { s.policy_sha256 = "policy-2"; }, PlanAction::Run},
        {"other mode", [](BatchSettings& s) { s.mode = "BLACK"; }, PlanAction::Run},
        {"input edited", [&](BatchSettings&) { write(in / "a.txt", "担当：鈴木一郎\n"); },
         PlanAction::Run},
        {"output removed",
         [&](BatchSettings&) {
             // Puts the first run's text back, since the edit made by the row above would
             // otherwise be reason enough to run. The rows share the files on disk, so their order
             // matters.
             write(in / "a.txt", "担当：山田太郎\n");
             fs::remove(out / "hits_a.txt.csv");
         },
         PlanAction::Run},
    };
    // The loop plans but does not run, so the manifest keeps describing the first run for each
    // row.
    for (const Case& c : cases) {
        BatchSettings s = settings(out);
        c.change(s);
        RunManifest manifest((out / RUN_MANIFEST_NAME).string());
        const auto plan = plan_batch(collect_inputs({in.string()}), manifest, s);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].action, c.expected) << c.name;
        EXPECT_EQ(plan[1].action, PlanAction::Run)
            << c.name << ": a refused document is tried again";
    }
}

TEST_F(BatchTest, TornManifestLineIsIgnoredAndClosed) {
    const fs::path path = root_ / "out" / RUN_MANIFEST_NAME;
    // The second line stops inside a string and has no line break, as when a process dies while
    // writing.
    write(path, "{\"input\": \"/x/a.txt\", \"outcome\": \"masked\"}\n{\"input\": \"/x/b.t");
    RunManifest m(path.string());
    EXPECT_EQ(m.lines().size(), 1u);
    json line = json::object();
    line["input"] = "/x/c.txt";
    line["outcome"] = "failed";
    // The torn line has to be ended first. Written straight after it, the new object would share
    // its line, and neither could be parsed.
    m.append(line);
    RunManifest again(path.string());
    // The fragment stays in the file but is skipped on reading: two usable lines, and no entry for
    // the document it began to describe.
    ASSERT_EQ(again.lines().size(), 2u);
    EXPECT_EQ(again.latest("/x/c.txt")->value("outcome", ""), "failed");
    EXPECT_EQ(again.latest("/x/b.txt"), nullptr);
}

// A run killed after a manifest line but before its audit append: the next
// start appends the record, once.
TEST_F(BatchTest, InterruptedCommitIsCompletedOnce) {
    const fs::path out = root_ / "out";
    RunManifest manifest((out / RUN_MANIFEST_NAME).string());
    PlannedDocument doc;
    doc.source.input = "/x/a.txt";
    doc.doc_id = "a.txt";
    DocumentOutcome o;
    o.outcome = OUTCOME_MASKED;
    o.audit_record = process_file_audit_record("a.txt", DocumentReport());
    // The record gets its time before the manifest line is made from it, since recovery has just
    // the manifest and the log to work from.
    o.audit_record["ts"] = _audit_timestamp();
    // An unrelated record keeps the log from being empty, so recovery has to look for the
    // document's own record and extend an existing chain.
    append_audit_log(audit_log_, json{{"action", "something_else"}});
    manifest.append(
        o.manifest_line(doc, settings(out), audit_log_));  // ... and the kill comes here

    // Reads the manifest from disk, as a new process would after the kill.
    RunManifest reread((out / RUN_MANIFEST_NAME).string());
    EXPECT_EQ(complete_interrupted_commits(reread, audit_log_), 1u);
    // The return value counts appended records; 0 shows that the second call found the record
    // already in the log.
    EXPECT_EQ(complete_interrupted_commits(reread, audit_log_), 0u);
    EXPECT_EQ(records_per_doc(), (std::map<std::string, int>{{"a.txt", 1}}));
    const json v = verify_audit_log(audit_log_);
    EXPECT_TRUE(v["passed"].get<bool>()) << v.dump();
    // One unrelated record and the recovered one.
    EXPECT_EQ(v["checked_lines"], 2);
    // A commit of the same result does not append it a second time.
    commit_document(reread, doc, o, settings(out), audit_log_);
    EXPECT_EQ(records_per_doc(), (std::map<std::string, int>{{"a.txt", 1}}));
}

// A manifest line remembers where the audit log ended when it was written,
// and the next start reads the log only from the earliest such point: the
// records committed before are found there, the one a kill left out is
// appended, once.
TEST_F(BatchTest, InterruptedCommitIsFoundFromTheLinesOffset) {
    for (int i = 0; i < 3; ++i) append_audit_log(audit_log_, json{{"action", "earlier_run"}});
    const fs::path out = root_ / "out";
    RunManifest manifest((out / RUN_MANIFEST_NAME).string());
    const auto outcome_for = [](const std::string& name) {
        DocumentOutcome o;
        o.outcome = OUTCOME_MASKED;
        o.audit_record = process_file_audit_record(name, DocumentReport());
        o.audit_record["ts"] = _audit_timestamp() + "/" + name;
        return o;
    };
    for (const char* name : {"a.txt", "b.txt"}) {
        PlannedDocument doc;
        doc.source.input = std::string("/x/") + name;
        doc.doc_id = name;
        const uint64_t before = fs::file_size(audit_log_);
        const json line =
            commit_document(manifest, doc, outcome_for(name), settings(out), audit_log_);
        EXPECT_EQ(line.value("audit_log_offset", uint64_t{0}), before) << name;
    }
    PlannedDocument killed;
    killed.source.input = "/x/c.txt";
    killed.doc_id = "c.txt";
    json line = outcome_for("c.txt").manifest_line(killed, settings(out), audit_log_);
    line["audit_log_offset"] = fs::file_size(audit_log_);
    manifest.append(line);  // ... and the kill comes here

    RunManifest reread((out / RUN_MANIFEST_NAME).string());
    EXPECT_EQ(complete_interrupted_commits(reread, audit_log_), 1u);
    EXPECT_EQ(complete_interrupted_commits(reread, audit_log_), 0u);
    EXPECT_EQ(records_per_doc(),
              (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}, {"c.txt", 1}}));
}

// Time-dependent parts of a review payload: when the run and the post-check
// happened, the input's modification time and the audit chain's head, which
// depends on the order in which documents finished.
json without_times(json payload) {
    // A std::function, because the lambda calls itself, which a lambda held by `auto` cannot do by
    // name.
    std::function<void(json&)> strip = [&](json& j) {
        if (j.is_object()) {
            // erase by key does nothing when the key is absent, so one list serves objects at
            // every depth. The keys go before the loop below, because erasing during it would
            // invalidate its iterators.
            for (const char* key : {"processed_at", "input_mtime", "inspection_ts",
                                    "audit_chain_summary", "generated_at"})
                j.erase(key);
            for (auto& [k, v] : j.items()) strip(v);
        } else if (j.is_array()) {
            for (json& v : j) strip(v);
        }
    };
    strip(payload);
    return payload;
}

// Two jobs hold each document to one thread and one PDF renderer; one job
// lets a long text be scanned by two threads and a PDF of four pages or more
// be rendered by two processes. The files are the same.
TEST_F(BatchTest, TwoJobsWriteWhatOneJobWrites) {
    const fs::path in = root_ / "in";
    std::string long_text;
    for (int j = 0; long_text.size() < 3 * 24000; ++j)
        long_text += "第" + std::to_string(j) + "条 担当：山田太郎 電話：03-1234-" +
                     std::to_string(1000 + j % 9000) + "\n";
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        write(in / ("t" + n) / "契約書.txt",
              i == 0 ? long_text : "担当：山田太郎\n電話：03-1234-56" + n + "8\n");
        fs::create_directories(in / ("d" + n));
        fixture::write_docx(
            in / ("d" + n) / "契約書.docx",
            {fixture::para("担当：鈴木一郎") + fixture::para("メール：a" + n + "@example.com")});
    }
    fs::create_directories(in / "p");
    testpdf::write_text_pdf(in / "p" / "契約書.pdf", {{{"担当：佐藤花子"}},
                                                      {{"電話：03-9876-5432"}},
                                                      {{"以上"}},
                                                      {{"担当：鈴木一郎"}},
                                                      {{"電話：06-1234-5678"}}});
    const WalkResult walk = collect_inputs({in.string()});
    ASSERT_EQ(walk.inputs.size(), 7u);

    std::map<size_t, fs::path> outs;
    for (size_t jobs : {1u, 2u}) {
        const fs::path out = root_ / ("out" + std::to_string(jobs));
        RunManifest manifest((out / RUN_MANIFEST_NAME).string());
        const BatchCounts c =
            run(plan_batch(walk, manifest, settings(out)), settings(out), manifest, jobs);
        EXPECT_EQ(c.masked + c.masked_with_warnings, 7u) << jobs << " job(s)";
        outs[jobs] = out;
    }
    size_t compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(outs[1])) {
        if (!entry.is_regular_file()) continue;
        const fs::path rel = fs::relative(entry.path(), outs[1]);
        const fs::path other = outs[2] / rel;
        ASSERT_TRUE(fs::exists(other)) << rel;
        const std::string name = rel.filename().string();
        if (name == RUN_MANIFEST_NAME || name.rfind("report_", 0) == 0) continue;
        if (name.rfind("review_payload_", 0) == 0) {
            EXPECT_EQ(without_times(json::parse(slurp(entry.path()))),
                      without_times(json::parse(slurp(other))))
                << rel;
        } else {
            EXPECT_TRUE(slurp(entry.path()) == slurp(other)) << rel << " differs";
        }
        ++compared;
    }
    EXPECT_EQ(compared, 7u * 4u);  // masked copy, payload, CSV and backup of each
    // Two runs of seven documents: fourteen records, one chain.
    int total = 0;
    for (const auto& [doc, n] : records_per_doc()) total += n;
    EXPECT_EQ(total, 14);
    EXPECT_TRUE(verify_audit_log(audit_log_)["passed"].get<bool>());
}

// A later run into the same output folder does not replace the outputs an
// earlier run made for another input of the same name.
TEST_F(BatchTest, ClashCheckSpansRuns) {
    write(root_ / "d1" / "x.txt", "担当：山田太郎\n");
    write(root_ / "d2" / "x.txt", "担当：鈴木一郎\n");
    const fs::path out = root_ / "out";
    {
        RunManifest manifest((out / RUN_MANIFEST_NAME).string());
        const auto plan = plan_batch(collect_inputs({(root_ / "d1" / "x.txt").string()}), manifest,
                                     settings(out));
        EXPECT_EQ(run(plan, settings(out), manifest, 1).masked, 1u);
    }
    const std::string first = slurp(out / "masked_x.txt");
    RunManifest manifest((out / RUN_MANIFEST_NAME).string());
    const auto plan =
        plan_batch(collect_inputs({(root_ / "d2" / "x.txt").string()}), manifest, settings(out));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].action, PlanAction::Refuse);
    EXPECT_EQ(plan[0].message, "its outputs would overwrite those of " +
                                   (root_ / "d1" / "x.txt").string() +
                                   ", masked by an earlier run into this output folder");
    EXPECT_EQ(run(plan, settings(out), manifest, 1).refused, 1u);
    EXPECT_EQ(slurp(out / "masked_x.txt"), first);
    EXPECT_EQ(slurp(out / "backup" / "x.txt"), "担当：山田太郎\n");

    // The same input again is no clash, and neither is an owner whose outputs are gone.
    RunManifest again((out / RUN_MANIFEST_NAME).string());
    BatchSettings force = settings(out);
    force.force = true;
    EXPECT_EQ(
        plan_batch(collect_inputs({(root_ / "d1" / "x.txt").string()}), again, force)[0].action,
        PlanAction::Run);
    fs::remove(out / "masked_x.txt");
    EXPECT_EQ(
        plan_batch(collect_inputs({(root_ / "d2" / "x.txt").string()}), again, settings(out))[0]
            .action,
        PlanAction::Run);
}

// A link at the manifest's place is not appended through; a document that
// cannot be recorded keeps no outputs, and the reason names the cause.
TEST_F(BatchTest, ManifestIsNeverWrittenThroughALinkAndAnUnrecordedDocumentKeepsNoOutputs) {
    write(root_ / "in" / "x.txt", "担当：山田太郎\n");
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    write(root_ / "victim.jsonl", "untouched\n");
    fs::create_symlink(root_ / "victim.jsonl", out / RUN_MANIFEST_NAME);
    RunManifest manifest((out / RUN_MANIFEST_NAME).string());
    const auto plan =
        plan_batch(collect_inputs({(root_ / "in" / "x.txt").string()}), manifest, settings(out));
    std::vector<DocumentOutcome> seen;
    BatchObserver observer;
    observer.finished = [&](const PlannedDocument&, const DocumentOutcome& o, bool) {
        seen.push_back(o);
    };
    const BatchCounts c = run_batch(
        plan, base_.string(), settings(out), manifest, audit_log_, 1, [this] { return engine(); },
        observer);
    EXPECT_EQ(c.failed, 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].message.find("cannot write the run manifest"), std::string::npos)
        << seen[0].message;
    EXPECT_NE(seen[0].message.find("it is a symbolic link"), std::string::npos) << seen[0].message;
    EXPECT_EQ(slurp(root_ / "victim.jsonl"), "untouched\n");
    for (const char* name : {"masked_x.txt", "report_x.txt.html", "review_payload_x.txt.json",
                             "hits_x.txt.csv", "backup/x.txt"})
        EXPECT_FALSE(fs::exists(out / name)) << name;
    EXPECT_TRUE(records_per_doc().empty());
}

}  // namespace
}  // namespace mireval
