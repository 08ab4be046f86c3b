// Shared set-up of the workbench tests: a private home folder (outputs, audit
// log), an installation folder with the first-run templates, and a window
// whose modal boxes are recorded and answered instead of shown.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "bootstrap.h"
#include "detection.h"
#include "masking_app.h"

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

    MaskingAppOptions options() {
        MaskingAppOptions o;
        o.base_dir = base;
        o.message_box = [this](BoxKind kind, const QString& title, const QString& text) {
            boxes.push_back({kind, title, text});
            return box_answer;
        };
        o.open_url = [this](const QUrl& url) {
            opened_urls.push_back(url);
            return true;
        };
        return o;
    }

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
};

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

inline QString log_text_of(const MaskingApp& app) { return app.log_text->toPlainText(); }

}  // namespace mireval::testing
