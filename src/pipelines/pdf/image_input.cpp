#include "image_input.h"

#include <QImageReader>
#include <QString>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "errors.h"
#include "image_pdf.h"
#include "pdf_pipeline.h"

namespace mireval {

namespace fs = std::filesystem;

namespace {

constexpr double DEFAULT_SCAN_DPI = 300.0;

// Scanners record their resolution; a picture without one (or with a
// screen-like 72/96 dpi from an editor) is taken as a 300 dpi scan, which
// keeps a page of ordinary text at a size the recogniser reads well.
double resolution_of(const QImage& image) {
    const double dpi = image.dotsPerMeterX() * 0.0254;
    if (!std::isfinite(dpi) || dpi < 100.0 || dpi > 2400.0) return DEFAULT_SCAN_DPI;
    return std::round(dpi);
}

struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

bool is_image_input_extension(const std::string& ext) {
    return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tif" || ext == ".tiff";
}

int _write_pictures_as_pdf(const std::string& src_path, const std::string& pdf_path) {
    std::error_code ec;
    if (!fs::is_regular_file(src_path, ec))
        throw DocumentError("cannot open image (file not found or not a file): " + src_path);
    QImageReader reader(QString::fromStdString(src_path));
    reader.setAutoTransform(true);
    // A multi-page TIFF reports its frames; other pictures have one.
    const int frames = std::max(reader.imageCount(), 1);
    std::optional<ImagePdfWriter> writer;
    for (int i = 0; i < frames; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        const QImage image = reader.read();
        if (image.isNull()) {
            if (i == 0)
                throw DocumentError("cannot read image " + src_path + ": " +
                                    reader.errorString().toStdString());
            throw DocumentError("cannot read page " + std::to_string(i + 1) + " of image " +
                                src_path + ": " + reader.errorString().toStdString());
        }
        if (!writer) {
            ImagePdfOptions options;
            options.mode = image.isGrayscale() ? "L" : "RGB";
            options.resolution = resolution_of(image);
            writer.emplace(pdf_path, options);
        }
        writer->add_page(image);
    }
    writer->finish();
    return static_cast<int>(writer->page_count());
}

PipelineResult process_image_file(const std::string& src_path, const std::string& dst_path,
                                  MaskingEngine& engine, const LogFn& log) {
    const fs::path dst(dst_path);
    // The wrapped PDF keeps the picture's file name (in a folder of its own),
    // so that the findings name the document the user gave.
    std::string folder = dst.filename().string();
    folder.insert(0, 1, '.');
    folder += ".scan";
    RemoveOnExit scratch{dst.parent_path() / folder};
    fs::remove_all(scratch.path);
    std::error_code ec;
    fs::create_directories(scratch.path, ec);
    if (ec) throw DocumentError("cannot create " + scratch.path.string() + ": " + ec.message());
    const fs::path scan_path = scratch.path / fs::path(src_path).filename();
    const int pages = _write_pictures_as_pdf(src_path, scan_path.string());
    log_line(log, "image input: " + std::to_string(pages) + " page(s)");
    return process_pdf_file(scan_path.string(), dst_path, engine, log);
}

}  // namespace mireval
