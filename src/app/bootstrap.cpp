/*
 * Prepares the folders and starter files the program expects, and separately writes a small
 * startup log. ensure_bootstrap makes the folders first, then fills in each missing dictionary and
 * policy file from a shipped copy or the built-in text, then creates the audit log; what already
 * exists is left as it is, so it can run at each start. Its result pairs each path with whether
 * this call created it. run_startup_hook shares no state with it beyond the process environment
 * and reports its own failures through its log text or an empty result.
 */
#include "bootstrap.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_paths.h"
#include "atomic_io.h"
#include "errors.h"
#include "policy_loader.h"

namespace mireval {

namespace fs = std::filesystem;

const char* const PREFECTURES_TEMPLATE =
    "# 都道府県一覧（長い順にソート）\n"
    "神奈川県\n和歌山県\n鹿児島県\n北海道\n青森県\n岩手県\n宮城県\n秋田県\n山形県\n福島県\n"
    "茨城県\n栃木県\n群馬県\n埼玉県\n千葉県\n東京都\n新潟県\n富山県\n石川県\n福井県\n"
    "山梨県\n長野県\n岐阜県\n静岡県\n愛知県\n三重県\n滋賀県\n京都府\n大阪府\n兵庫県\n"
    "奈良県\n島根県\n岡山県\n広島県\n山口県\n徳島県\n香川県\n愛媛県\n高知県\n福岡県\n"
    "佐賀県\n長崎県\n熊本県\n大分県\n宮崎県\n沖縄県\n鳥取県\n";

const char* const MUNICIPALITIES_TEMPLATE =
    "# 主要市区町村（サンプル）\n"
    "東京都千代田区\n東京都中央区\n東京都港区\n東京都新宿区\n東京都文京区\n東京都台東区\n"
    "東京都墨田区\n東京都江東区\n東京都品川区\n東京都目黒区\n東京都大田区\n東京都世田谷区\n"
    "東京都渋谷区\n東京都中野区\n東京都杉並区\n東京都豊島区\n東京都北区\n東京都荒川区\n"
    "東京都板橋区\n東京都練馬区\n東京都足立区\n東京都葛飾区\n東京都江戸川区\n"
    "大阪府大阪市\n大阪府堺市\n愛知県名古屋市\n北海道札幌市\n福岡県福岡市\n神奈川県横浜市\n"
    "神奈川県川崎市\n京都府京都市\n兵庫県神戸市\n";

const char* const CUSTOM_COMPANIES_TEMPLATE = "# ユーザー登録の社名辞書（1行1社名）\n";
const char* const CUSTOM_KEYWORDS_TEMPLATE = "# カスタムキーワード辞書（1行1語）\n";

namespace {

// True only when this call made the folder. False covers both a folder that already exists and one
// that could not be made for lack of permission or on a read-only file system, so the caller
// cannot tell these apart; other errors throw.
bool make_folder(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return false;
    if (fs::create_directories(dir, ec)) return true;
    if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system) return false;
    if (ec) throw Error("cannot create folder " + dir.string() + ": " + ec.message());
    return false;
}

bool write_if_missing(const fs::path& file, const std::string& content) {
    std::error_code ec;
    // A link standing there, even a dangling one, counts as present: the
    // file is never written through it.
    if (fs::exists(fs::symlink_status(file, ec))) return false;
    atomic_write_bytes(file, content);
    return true;
}

// The shipped copy of a template, or the built-in text when there is none.
std::string template_text(const std::string& template_dir, const std::string& relative,
                          const std::string& builtin) {
    // The fallback depends on the file opening, not on its content: a shipped template that is
    // empty gives an empty text, not the built-in one.
    if (template_dir.empty()) return builtin;
    std::ifstream in(fs::path(template_dir) / relative, std::ios::binary);
    if (!in) return builtin;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> builtin_templates() {
    // Each relative path serves twice: under the base folder as the target and under the template
    // folder as the source, so both trees must share this layout.
    return {
        {"resources/masking_policy.yaml", std::string(POLICY_TEMPLATE)},
        {"resources/dict/prefectures.txt", PREFECTURES_TEMPLATE},
        {"resources/dict/municipalities.txt", MUNICIPALITIES_TEMPLATE},
        {"resources/dict/custom_companies.txt", CUSTOM_COMPANIES_TEMPLATE},
        {"resources/dict/custom_keywords.txt", CUSTOM_KEYWORDS_TEMPLATE},
    };
}

// Returns ten entries in a fixed order: four folders, five template files, then the audit log.
// When everything is already in place, all ten flags are false.
std::vector<std::pair<std::string, bool>> ensure_bootstrap(const std::string& base_dir,
                                                           const std::string& template_dir) {
    std::vector<std::pair<std::string, bool>> created;
    const fs::path base(base_dir);
    fs::path out, backup;
    // Both paths are replaced together: if only the backup lookup throws, the output folder
    // already found is dropped too, so the pair never mixes the two locations.
    try {
        out = get_output_dir();
        backup = get_backup_dir();
    } catch (const std::exception&) {
        out = base / "output";
        backup = out / "backup";
    }
    // Parents come before children. Since create_directories also makes missing parents, listing
    // "dict" before "resources" would report "resources" as not created although this call made
    // it.
    for (const fs::path& dir : {out, backup, base / "resources", base / "resources" / "dict"}) {
        created.emplace_back(dir.string(), make_folder(dir));
    }
    for (const auto& [relative, builtin] : builtin_templates()) {
        const fs::path file = base / relative;
        std::error_code ec;
        // The first test follows links and avoids reading the template when the file is there. A
        // dangling link passes it and is then stopped by write_if_missing, which looks at the link
        // itself.
        const bool made = !fs::exists(file, ec) && write_if_missing(file, template_text(template_dir, relative, builtin));
        created.emplace_back(file.string(), made);
    }

    fs::path audit;
    try {
        ensure_state_dir();
        audit = get_audit_log_path();
    } catch (const std::exception&) {
        audit = base / "audit_log.jsonl";
    }
    // An empty text only brings the log into being; an existing log keeps its records.
    created.emplace_back(audit.string(), write_if_missing(audit, ""));
    return created;
}

std::string run_startup_hook(const std::string& bundle_dir) {
    std::string body;
    try {
        setenv("MIREVAL_MASKING_BUNDLE_DIR", bundle_dir.c_str(), 1);
        std::ostringstream note;
        // A native build is always "packaged": its files sit beside the
        // executable, which is also where they would be unpacked.
        note << "frozen=True\n";
        note << "unpack_dir=" << bundle_dir << "\n";
        note << "cwd=" << fs::current_path().string() << "\n";
        // Read back from the environment, so the log shows what the process sees after setenv. The
        // null test is needed because streaming a null char pointer is undefined.
        note << "bundle_dir=" << (std::getenv("MIREVAL_MASKING_BUNDLE_DIR") ? std::getenv("MIREVAL_MASKING_BUNDLE_DIR") : "") << "\n";
        note << "engine=rule-only\n";
        body = note.str();
    } catch (const std::exception& e) {
        // Replaces the whole note, so lines gathered before the failure, for instance when the
        // current folder cannot be read, are not logged.
        body = std::string("runtime_hook failed:\n") + e.what() + "\n";
    }
    try {
        const char* local = std::getenv("LOCALAPPDATA");
        const char* home = std::getenv("HOME");
        // An empty LOCALAPPDATA counts as unset. With only HOME=/home/u the log becomes
        // /home/u/MirevalMasking/logs/runtime_hook.log; with neither variable it goes under the
        // current folder.
        fs::path root = (local && *local) ? fs::path(local) : fs::path(home ? home : ".");
        const fs::path dir = root / "MirevalMasking" / "logs";
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path note = dir / "runtime_hook.log";
        atomic_write_bytes(note, body);
        return note.string();
    } catch (...) {
        // An exception here must not stop the start of the program, so the caller gets an empty
        // path instead.
        return {};
    }
}

}  // namespace mireval
