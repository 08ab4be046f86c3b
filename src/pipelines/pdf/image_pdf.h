// Image-only PDF assembly: a new PDF written from scratch with one page per
// image and nothing else (no text, annotations, forms, attachments, outline,
// scripts or actions). Nothing of a source PDF can reach it.
//
// ImagePdfWriter takes the pages one at a time and writes each to the file as
// it comes, so memory does not grow with the page count; assemble_image_pdf
// writes a whole sequence through it and gives the same bytes.
#pragma once

#include <QImage>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mireval {

struct ImagePdfOptions {
    std::string mode = "RGB";  // "RGB" (8 bits per channel) or "L" (8-bit grayscale)
    double resolution = 200.0; // dots per inch recorded for every page
    std::string title, author, subject, keywords, creator;
    std::optional<std::string> producer;
};

// Encodes page images exactly as ImagePdfWriter::add_page does, for a caller
// that encodes elsewhere (another process) and hands the result to
// add_encoded_page. The returned bytes stay valid until the next encode.
class PageEncoder {
public:
    explicit PageEncoder(const std::string& mode);  // "RGB" or "L"
    ~PageEncoder();
    PageEncoder(const PageEncoder&) = delete;
    PageEncoder& operator=(const PageEncoder&) = delete;
    std::string_view encode(const QImage& image);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ImagePdfWriter {
public:
    // Creates the folder of `out_path` when missing and opens the file.
    // Throws DocumentError when it cannot be written. The file is opened
    // with truncation, which follows a link standing at its place: `out_path`
    // is in a folder of the caller's own (the PDF route's temporary beside
    // its output, which the controller stages in a private folder and the
    // PDF worker writes in its PrivateFolder).
    ImagePdfWriter(const std::string& out_path, ImagePdfOptions options);
    ~ImagePdfWriter();  // an unfinished file is closed, not completed
    ImagePdfWriter(const ImagePdfWriter&) = delete;
    ImagePdfWriter& operator=(const ImagePdfWriter&) = delete;

    // Appends one page showing `image` (brought to the writer's mode first;
    // an image with alpha becomes RGB). Page size = pixels * 72 / resolution.
    void add_page(const QImage& image);
    // Appends one page from a PageEncoder's output for a width x height image.
    void add_encoded_page(int width, int height, std::string_view jpeg);
    // Writes the page tree, catalog, trailer; returns the output path. Throws
    // Error "assemble_image_pdf: no images provided" when no page was added.
    std::string finish();
    size_t page_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The image itself when it already has `mode`, else a converted copy.
QImage _normalize(const QImage& image, const std::string& mode);

std::string assemble_image_pdf(const std::vector<QImage>& images, const std::string& out_path,
                               const ImagePdfOptions& options = {});

}  // namespace mireval
