// Shared set-up of the workbench tests: a private home folder (outputs, audit
// log), an installation folder with the first-run templates, and a window
// whose modal boxes are recorded and answered instead of shown.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "catalogue_policy.h"
#include "analysis_worker.h"
#include "bootstrap.h"
#include "detection.h"
#include "log_text_ja.h"
#include "masking_app.h"

// Every wait in these tests is for an event (an analysis or a save on a
// worker thread, a box shown): on a loaded two-core machine an engine build
// and a PDF save take well over QtTest's 5 s default, and a longer limit costs
// nothing when the event comes at once.
#undef QTRY_VERIFY
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, 120000)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, 120000)

namespace mireval::testing {

struct RecordedBox {
    BoxKind kind;
    QString title;
    QString text;
};

class GuiFixture {
public:
    GuiFixture() {
        home = (std::filesystem::path(dir.path().toStdString()) / "home").string();
        base = (std::filesystem::path(dir.path().toStdString()) / "install").string();
        std::filesystem::create_directories(home);
        qputenv("HOME", QByteArray::fromStdString(home));
    }

    // Writes the templates; call after planting a file that must survive.
    void bootstrap() { ensure_bootstrap(base); }
    // The same with the rule analyzer alone, for tests of what the window does
    // with the catalogue's findings (review flags, the propagation switch).
    void bootstrap_catalogue_only() {
        write_file("install/resources/masking_policy.yaml", catalogue_only_policy());
        ensure_bootstrap(base);
    }

    MaskingAppOptions options() {
        MaskingAppOptions o;
        o.base_dir = base;
        o.message_box = [this](BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text});
            auto it = answers_by_title.find(title);
            return it == answers_by_title.end() ? box_answer : it->second;
        };
        o.open_url = [this](const QUrl& url) {
            opened_urls.push_back(url);
            return true;
        };
        o.input_dialog = [this](const QString& title, const QString& prompt,
                                const QString& initial) -> std::optional<QString> {
            inputs.push_back({BoxKind::Info, title, prompt + "|" + initial});
            if (input_answers.empty()) return std::nullopt;
            const bool ok = input_answers.front().has_value();
            const QString text = input_answers.front().value_or(QString());
            input_answers.erase(input_answers.begin());
            return ok ? std::optional<QString>(text) : std::nullopt;
        };
        o.save_file_dialog = [this](const QString& title, const QString& proposed,
                                    const QString& filters, const QString& suffix) {
            save_dialogs.push_back({title, proposed, filters, suffix});
            return save_answer;
        };
        return o;
    }

    // Answers of the OK/Cancel boxes by title; boxes not listed get `box_answer`.
    void answer(const QString& title, bool ok) { answers_by_title[title] = ok; }

    std::string write_file(const std::string& name, const std::string& content) {
        const auto path = std::filesystem::path(dir.path().toStdString()) / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    int count_boxes(const QString& title) const {
        int n = 0;
        for (const auto& b : boxes) n += b.title == title ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    std::string home;
    std::string base;
    std::vector<RecordedBox> boxes;
    std::vector<QUrl> opened_urls;
    bool box_answer = true;
    std::map<QString, bool> answers_by_title;
    std::vector<RecordedBox> inputs;  // title, prompt|initial
    std::vector<std::optional<QString>> input_answers;
    struct SaveDialog {
        QString title, proposed, filters, suffix;
    };
    std::vector<SaveDialog> save_dialogs;
    QString save_answer;  // "" cancels
};

// The records of an audit log, oldest first.
inline std::vector<json> audit_records(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(json::parse(line));
    return out;
}

// The `action` values of the records, "" for a record without one.
inline std::vector<std::string> audit_actions(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : audit_records(path))
        out.push_back(r.contains("action") && r["action"].is_string() ? r["action"].get<std::string>()
                                                                      : "");
    return out;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

inline Detection make_detection(int id, const std::string& type, long long start, long long end,
                                const std::string& original, bool review = false) {
    Detection d;
    d.id = id;
    d.span_id = std::string("span_").append(std::to_string(id));
    d.mark_id = std::string("m").append(std::to_string(id));
    d.entity_type = type;
    d.start = start;
    d.end = end;
    d.original = original;
    d.score = 0.85;
    d.reason = "mask:stable_id";
    d.is_review = review;
    return d;
}

// Puts a synthetic review list over `text` into the window and renders it.
inline void load(MaskingApp& app, const std::u32string& text, std::vector<Detection> list) {
    app.original_text = text;
    app.detections = std::move(list);
    for (size_t i = 0; i < app.detections.size(); ++i) app.detections[i].id = static_cast<int>(i + 1);
    app._hide_empty_state_cards();
    app._render_texts();
    app._refresh_list();
}

// The Japanese font the desktop shows (IPAex Gothic), taller and wider than
// the default one, at the size the workbench uses.
inline const QString DESKTOP_FONT_FILE = "/usr/share/fonts/opentype/ipaexfont-gothic/ipaexg.ttf";

// Makes the font of `font_file` the application's font until the returned
// guard goes (an empty name: the font stays as it is). False in `loaded`
// when the file is not installed or cannot be read, so that the test can
// skip.
class ApplicationFont {
  public:
    explicit ApplicationFont(const QString& font_file) : was_(QApplication::font()) {
        if (font_file.isEmpty()) return;
        const int id = QFile::exists(font_file) ? QFontDatabase::addApplicationFont(font_file) : -1;
        if (id < 0) {
            loaded = false;
            return;
        }
        QFont font(QFontDatabase::applicationFontFamilies(id).value(0));
        font.setPointSize(10);
        QApplication::setFont(font);
    }
    ~ApplicationFont() { QApplication::setFont(was_); }
    ApplicationFont(const ApplicationFont&) = delete;
    ApplicationFont& operator=(const ApplicationFont&) = delete;
    bool loaded = true;

  private:
    QFont was_;
};

inline QString log_text_of(const MaskingApp& app) { return app.log_text->toPlainText(); }

// Everything the log bus holds now, moved into the log panel.
inline QString flushed_log(MaskingApp& app) {
    app._append_log_lines(app.log_bus->drain());
    return app.log_text->toPlainText();
}

// A line as the log panel shows it, from the line the code logs: "] " and the
// message (the tail of a stamped line), or the message alone.
inline QString in_panel(const std::string& logged) {
    if (logged.rfind("] ", 0) == 0) return QString::fromStdString("] " + japanese_log_message(logged.substr(2)));
    return QString::fromStdString(japanese_log_message(logged));
}
inline QString in_panel(const QString& logged) { return in_panel(logged.toStdString()); }
inline QString in_panel(const char* logged) { return in_panel(std::string(logged)); }

}  // namespace mireval::testing

// A run (analysis or save) is over once its worker has let go of the engine;
// everything it posted is queued by then, and delivering the queue applies it.
#define WAIT_FOR_ENGINE(app)                                                                   \
    do {                                                                                       \
        QTRY_VERIFY_WITH_TIMEOUT((app).engine_gate->holder() == mireval::EngineGate::Holder::None, \
                                 180000);                                                      \
        QCoreApplication::sendPostedEvents();                                                  \
    } while (0)
