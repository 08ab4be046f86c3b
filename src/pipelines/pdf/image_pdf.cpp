#include "image_pdf.h"

#include <qpdf/QPDFObjectHandle.hh>
#include <turbojpeg.h>

#include <QSysInfo>
#include <algorithm>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "errors.h"

// The file is written by hand rather than through QPDFWriter because QPDFWriter
// needs the whole document in memory before it writes a byte; a 500-page scan
// would then hold every JPEG at once. The layout is small and fixed:
//
//   1 0 obj  catalog            (written by finish)
//   2 0 obj  page tree          (written by finish)
//   per page: image XObject, content stream, page  (written by add_page)
//   last     document information, only when it has an entry
//
// Objects 1 and 2 are reserved up front so that every page can point at its
// parent before the parent exists.

namespace mireval {

namespace {

constexpr int CATALOG_OBJ = 1;
constexpr int PAGES_OBJ = 2;
constexpr const char* NO_IMAGES = "assemble_image_pdf: no images provided";

void check_options(const ImagePdfOptions& options) {
    if (options.mode != "RGB" && options.mode != "L")
        throw Error("image_pdf: unsupported image mode '" + options.mode + "' (expected RGB or L)");
    if (!std::isfinite(options.resolution) || options.resolution <= 0.0)
        throw Error("image_pdf: resolution must be a positive number");
}

// PDF reals must not depend on the process locale (Qt sets LC_ALL from the
// environment), hence to_chars instead of printf.
std::string pdf_real(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
    std::string text(buf, res.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    if (text == "-0") text = "0";
    return text;
}

std::string xref_offset(long long offset) {
    std::string digits = std::to_string(offset);
    return std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits;
}

// A TurboJPEG compressor with one output buffer that is reused from page to
// page: a page's JPEG is written out before the next one is encoded.
class JpegEncoder {
  public:
    JpegEncoder() : handle_(tjInitCompress()) {
        if (handle_ == nullptr) throw DocumentError("image_pdf: cannot start the JPEG encoder");
    }
    ~JpegEncoder() {
        tjFree(buffer_);
        tjDestroy(handle_);
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Baseline JPEG at libjpeg's default quality (75) with 4:2:0 chroma for
    // colour, from Grayscale8, RGB888 or RGB32 rows (RGB32 straight from the
    // rasteriser, so no 3-byte copy of the page is made). Quality below 96
    // selects the fast integer DCT: encoding is the slowest step of a page, and
    // at this quality its output is indistinguishable for page pictures.
    std::string_view encode(const QImage& image, bool gray) {
        int format;
        switch (image.format()) {
            case QImage::Format_Grayscale8:
                format = TJPF_GRAY;
                break;
            case QImage::Format_RGB888:
                format = TJPF_RGB;
                break;
            case QImage::Format_RGB32:
                format = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? TJPF_BGRX : TJPF_XRGB;
                break;
            default:
                throw Error("image_pdf: no JPEG encoding for this pixel format");
        }
        if (gray != (format == TJPF_GRAY))
            throw Error("image_pdf: the page image does not have the document's mode");
        unsigned long size = capacity_;
        if (tjCompress2(handle_, image.constBits(), image.width(),
                        static_cast<int>(image.bytesPerLine()), image.height(), format, &buffer_,
                        &size, gray ? TJSAMP_GRAY : TJSAMP_420, 75, 0) != 0)
            throw DocumentError(std::string("JPEG encoder: ") + tjGetErrorStr2(handle_));
        capacity_ = std::max(capacity_, size);
        return {reinterpret_cast<const char*>(buffer_), size};
    }

  private:
    tjhandle handle_;
    unsigned char* buffer_ = nullptr;
    // What TurboJPEG may assume the buffer holds; it grows the buffer itself
    // when a page needs more.
    unsigned long capacity_ = 0;
};

struct InfoField {
    const char* key;
    const std::string* value;
};

}  // namespace

QImage _normalize(const QImage& image, const std::string& mode) {
    QImage::Format target;
    if (mode == "RGB")
        target = QImage::Format_RGB888;
    else if (mode == "L")
        target = QImage::Format_Grayscale8;
    else
        throw Error("image_pdf: unsupported image mode '" + mode + "' (expected RGB or L)");
    if (image.format() == target) return image;
    return image.convertToFormat(target);
}

struct ImagePdfWriter::Impl {
    std::string path;
    ImagePdfOptions options;
    std::ofstream out;
    long long position = 0;
    std::vector<long long> offsets{0, -1, -1};  // by object number; 0 is the free head
    std::vector<int> page_objects;
    bool finished = false;
    std::unique_ptr<PageEncoder> encoder;

    void write(std::string_view data) {
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) fail_io();
        position += static_cast<long long>(data.size());
    }

    [[noreturn]] void fail_io() const {
        const int err = errno;
        throw DocumentError("image_pdf: cannot write " + path + ": " +
                            (err != 0 ? std::strerror(err) : "write error"));
    }

    int new_object() {
        offsets.push_back(-1);
        return static_cast<int>(offsets.size()) - 1;
    }

    void begin_object(int number) {
        offsets[static_cast<size_t>(number)] = position;
        write(std::to_string(number) + " 0 obj\n");
    }

    void write_stream_object(int number, const std::string& dict_entries, const unsigned char* data,
                             size_t size) {
        begin_object(number);
        write("<< " + dict_entries + " /Length " + std::to_string(size) + " >>\nstream\n");
        write(std::string_view(reinterpret_cast<const char*>(data), size));
        write("\nendstream\nendobj\n");
    }

    void check_open() const {
        if (finished) throw Error("image_pdf: the document is already finished");
    }
};

ImagePdfWriter::ImagePdfWriter(const std::string& out_path, ImagePdfOptions options)
    : impl_(std::make_unique<Impl>()) {
    check_options(options);
    impl_->path = out_path;
    impl_->options = std::move(options);

    const std::filesystem::path target(out_path);
    if (target.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec)
            throw DocumentError("image_pdf: cannot create folder " + target.parent_path().string() +
                                ": " + ec.message());
    }
    errno = 0;
    impl_->out.open(target, std::ios::binary | std::ios::trunc);
    if (!impl_->out) impl_->fail_io();
    // The comment line of high bytes tells transfer tools the file is binary.
    impl_->write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

ImagePdfWriter::~ImagePdfWriter() = default;

struct PageEncoder::Impl {
    std::string mode;
    JpegEncoder jpeg;
};

PageEncoder::PageEncoder(const std::string& mode) : impl_(std::make_unique<Impl>()) {
    if (mode != "RGB" && mode != "L")
        throw Error("image_pdf: unsupported image mode '" + mode + "' (expected RGB or L)");
    impl_->mode = mode;
}

PageEncoder::~PageEncoder() = default;

std::string_view PageEncoder::encode(const QImage& image) {
    const bool gray = impl_->mode == "L";
    // Opaque 32-bit RGB goes to the encoder as it is.
    const bool direct = !gray && image.format() == QImage::Format_RGB32;
    return impl_->jpeg.encode(direct ? image : _normalize(image, impl_->mode), gray);
}

void ImagePdfWriter::add_page(const QImage& image) {
    Impl& d = *impl_;
    d.check_open();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw Error("image_pdf: page image " + std::to_string(d.page_objects.size() + 1) +
                    " is empty");
    if (!d.encoder) d.encoder = std::make_unique<PageEncoder>(d.options.mode);
    std::string_view jpeg;
    try {
        jpeg = d.encoder->encode(image);
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw DocumentError("image_pdf: JPEG encoding of page " +
                            std::to_string(d.page_objects.size() + 1) + " failed: " + e.what());
    }
    add_encoded_page(image.width(), image.height(), jpeg);
}

void ImagePdfWriter::add_encoded_page(int width, int height, std::string_view jpeg) {
    Impl& d = *impl_;
    d.check_open();
    if (width <= 0 || height <= 0 || jpeg.empty())
        throw Error("image_pdf: page image " + std::to_string(d.page_objects.size() + 1) +
                    " is empty");
    const bool gray = d.options.mode == "L";
    const std::string w_pt = pdf_real(width * 72.0 / d.options.resolution);
    const std::string h_pt = pdf_real(height * 72.0 / d.options.resolution);

    const int image_obj = d.new_object();
    d.write_stream_object(image_obj,
                          "/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                              " /Height " + std::to_string(height) + " /ColorSpace " +
                              (gray ? "/DeviceGray" : "/DeviceRGB") +
                              " /BitsPerComponent 8 /Filter /DCTDecode",
                          reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());

    const std::string content = "q " + w_pt + " 0 0 " + h_pt + " 0 0 cm /Im0 Do Q\n";
    const int content_obj = d.new_object();
    d.write_stream_object(content_obj, "", reinterpret_cast<const unsigned char*>(content.data()),
                          content.size());

    const int page_obj = d.new_object();
    d.begin_object(page_obj);
    d.write("<< /Type /Page /Parent " + std::to_string(PAGES_OBJ) + " 0 R /MediaBox [0 0 " + w_pt +
            " " + h_pt + "] /Resources << /XObject << /Im0 " + std::to_string(image_obj) +
            " 0 R >> >> /Contents " + std::to_string(content_obj) + " 0 R >>\nendobj\n");
    d.page_objects.push_back(page_obj);
}

std::string ImagePdfWriter::finish() {
    Impl& d = *impl_;
    d.check_open();
    if (d.page_objects.empty()) {
        // Nothing worth keeping was written: leave no half-made file behind.
        d.finished = true;
        d.out.close();
        std::error_code ec;
        std::filesystem::remove(d.path, ec);
        throw Error(NO_IMAGES);
    }

    std::string kids;
    for (int page : d.page_objects) {
        if (!kids.empty()) kids += ' ';
        kids += std::to_string(page);
        kids += " 0 R";
    }
    d.begin_object(PAGES_OBJ);
    d.write("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(d.page_objects.size()) +
            " >>\nendobj\n");
    d.begin_object(CATALOG_OBJ);
    d.write("<< /Type /Catalog /Pages " + std::to_string(PAGES_OBJ) + " 0 R >>\nendobj\n");

    const ImagePdfOptions& o = d.options;
    const InfoField fields[] = {
        {"/Title", &o.title},     {"/Author", &o.author},
        {"/Subject", &o.subject}, {"/Keywords", &o.keywords},
        {"/Creator", &o.creator}, {"/Producer", o.producer ? &*o.producer : nullptr}};
    std::string info;
    for (const InfoField& field : fields) {
        if (field.value == nullptr || field.value->empty()) continue;
        info += std::string(" ") + field.key + " " +
                QPDFObjectHandle::newUnicodeString(*field.value).unparse();
    }
    int info_obj = 0;
    if (!info.empty()) {
        info_obj = d.new_object();
        d.begin_object(info_obj);
        d.write("<<");
        d.write(info);
        d.write(" >>\nendobj\n");
    }

    const long long xref_pos = d.position;
    std::string xref = "xref\n0 " + std::to_string(d.offsets.size()) + "\n0000000000 65535 f \n";
    for (size_t number = 1; number < d.offsets.size(); ++number)
        xref += xref_offset(d.offsets[number]) + " 00000 n \n";
    xref += "trailer\n<< /Size " + std::to_string(d.offsets.size()) + " /Root " +
            std::to_string(CATALOG_OBJ) + " 0 R";
    if (info_obj != 0) xref += " /Info " + std::to_string(info_obj) + " 0 R";
    xref += " >>\nstartxref\n" + std::to_string(xref_pos) + "\n%%EOF\n";
    d.write(xref);

    d.finished = true;
    errno = 0;
    d.out.close();
    if (!d.out) d.fail_io();
    return d.path;
}

size_t ImagePdfWriter::page_count() const { return impl_->page_objects.size(); }

std::string assemble_image_pdf(const std::vector<QImage>& images, const std::string& out_path,
                               const ImagePdfOptions& options) {
    if (images.empty()) throw Error(NO_IMAGES);
    ImagePdfWriter writer(out_path, options);
    for (const QImage& image : images) writer.add_page(image);
    return writer.finish();
}

}  // namespace mireval
