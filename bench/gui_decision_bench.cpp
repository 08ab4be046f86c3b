// How long one reviewer decision keeps the workbench's event loop busy on a
// long document.
//
//   QT_QPA_PLATFORM=offscreen gui_decision_bench [--mb N] [--decisions K] [--pdf FILE]
//
// Builds a contract of about N MB (default 2) by repeating the sample
// contract in samples/, opens it in the window (1280x720, offscreen), waits
// for its analysis, then makes K decisions (default 20) on findings spread
// over the document, alternating 残す(今回) and マスク（今回）. Each is timed
// from the decision's call until the event loop has run everything the
// decision posted (repaint included), with QElapsedTimer. Also times the two
// parts of a decision's update alone: the panes' re-render and the list's
// refresh. With --pdf, the document is that PDF instead, shown in the page
// view, whose page on display is painted anew on every decision.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "bootstrap.h"
#include "masking_app.h"
#include "page_view.h"

namespace fs = std::filesystem;

namespace {

struct Figures {
    double median = 0, max = 0, mean = 0;
};

Figures figures(std::vector<double> ms) {
    Figures f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.max = ms.back();
    for (double v : ms) f.mean += v;
    f.mean /= static_cast<double>(ms.size());
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-28s median %8.1f ms   mean %8.1f ms   max %8.1f ms\n", what, f.median, f.mean,
                f.max);
}

// Runs what the event loop has queued, the repaint included.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

int main(int argc, char** argv) {
    double mb = 2.0;
    int decisions = 20;
    std::string pdf;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) {
            mb = std::atof(argv[++i]);
        } else if (a == "--decisions" && i + 1 < argc) {
            decisions = std::atoi(argv[++i]);
        } else if (a == "--pdf" && i + 1 < argc) {
            pdf = fs::absolute(argv[++i]).string();
        } else {
            std::cerr << "usage: gui_decision_bench [--mb N] [--decisions K] [--pdf FILE]\n";
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());
    const fs::path home = root / "home", base = root / "install";
    fs::create_directories(home);
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    mireval::ensure_bootstrap(base.string());

    std::string sample;
    {
        std::ifstream in(fs::path(MIREVAL_SOURCE_DIR) / "samples" / "業務委託契約書_sample.txt",
                         std::ios::binary);
        sample.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (sample.empty()) {
        std::cerr << "cannot read the sample contract\n";
        return 1;
    }
    std::string contract;
    while (contract.size() < static_cast<size_t>(mb * 1024 * 1024)) contract += sample + "\n";
    const fs::path doc = root / "long_contract.txt";
    std::ofstream(doc, std::ios::binary) << contract;

    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    mireval::MaskingAppOptions options;
    options.base_dir = base.string();
    options.message_box = [](mireval::BoxKind, const QString&, const QString&) { return true; };
    mireval::MaskingApp window(options);
    window.resize(1280, 720);
    window.show();
    settle();

    QElapsedTimer analysis;
    analysis.start();
    window._open_path(pdf.empty() ? doc.string() : pdf);
    while (window._is_analyzing() || !window.last_result || (!pdf.empty() && !window.page_reading))
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
    const size_t n = window.detections.size();
    std::printf("document: %s, %zu characters, %zu findings; analysis %lld ms\n",
                pdf.empty() ? (std::to_string(contract.size()) + " bytes").c_str() : pdf.c_str(),
                window.original_text.size(), n,
                static_cast<long long>(analysis.elapsed()));
    if (n == 0) return 1;

    std::vector<double> decision_ms, render_ms, list_ms;
    for (int k = 0; k <= decisions; ++k) {
        mireval::Detection& d = window.detections[(static_cast<size_t>(k) * 7919) % n];
        QElapsedTimer t;
        t.start();
        window._on_detection_action(d, k % 2 ? "MASK_ONCE" : "KEEP_ONCE", true);
        settle();
        if (k > 0) decision_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);  // k = 0 warms up
    }
    for (int k = 0; k < std::max(3, decisions / 4); ++k) {
        QElapsedTimer t;
        t.start();
        window._render_texts(true);
        settle();
        render_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        t.restart();
        window._refresh_list(true);
        settle();
        list_ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    print("one decision", figures(decision_ms));
    print("  panes re-render alone", figures(render_ms));
    print("  list refresh alone", figures(list_ms));
    return 0;
}
