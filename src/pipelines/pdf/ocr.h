// Optical character recognition of page pictures (scans) with Tesseract and
// the Japanese models installed from the system's packages; nothing is ever
// fetched from the network.
//
// A page picture (8-bit grey or RGB pixels at a known resolution) becomes
// character records like those of the text layer (pdf_text.h): boxes in
// points of the displayed page, origin bottom-left, y upwards, one record per
// character in reading order, each text line ended by an unpositioned "\n".
// Blanks that Tesseract puts between words are kept only between two Latin
// letters or digits (Japanese has no word spaces; the recogniser's guesses
// would split names and numbers). Between two full-width letters, where the
// Japanese model never gives a blank, one is put where the page shows it:
// where the step from one letter's ink to the next is clearly longer than
// the line's pitch ("代表取締役 山田太郎" stays two words). Each character
// carries the recogniser's confidence (0-100).
//
// Writing direction: a page is read with the horizontal model first; when
// that reading is weak, it is read again with the vertical model (top to
// bottom, columns right to left) and the reading with the better mean
// confidence wins. A character's box spans its whole line across the line
// (the line's height for horizontal text, its width for vertical text), so
// that painting the boxes of a finding hides its glyphs completely.
//
// The splice step replaces the pages of an extraction that have no text with
// their recognised characters, keeping the layout of the analysis text (lines
// ended by "\n", one page separator).
#pragma once

#include <QImage>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <string>
#include <vector>

#include "document_report.h"
#include "engine_settings.h"
#include "log_fn.h"
#include "pdf_text.h"

namespace mireval {

using json = nlohmann::ordered_json;

inline constexpr int OCR_DPI = 300;

struct OcrChar {
    CharPos pos;
    float confidence = 0.0f;  // 0-100; 0 for the unpositioned line breaks and blanks
};

struct OcrPage {
    std::vector<OcrChar> chars;
    bool vertical = false;         // read with the vertical model
    double mean_confidence = 0.0;  // over positioned characters; 0 when there are none
};

// The folder holding jpn.traineddata (and jpn_vert.traineddata) of the
// installed packages; empty when none is found.
std::string find_tessdata_dir();

// One recogniser per run: the models are loaded on first use and reused for
// every page. Not thread-safe; use one reader per thread.
class OcrReader {
  public:
    // Throws DocumentError when the Japanese models cannot be found or loaded.
    explicit OcrReader(std::string tessdata_dir = find_tessdata_dir());
    ~OcrReader();
    OcrReader(const OcrReader&) = delete;
    OcrReader& operator=(const OcrReader&) = delete;

    // Recognises `image` (a page `page_height_pt` points high rendered at
    // `dpi`) as page `page_idx`. Any image format is accepted (converted to
    // 8-bit grey first).
    OcrPage read_page(const QImage& image, int page_idx, double dpi, double page_height_pt);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The policy's switches: `pdf.ocr` (absent or null: on; false, 0, "false",
// "no", "off": off) and `pdf.ocr_review_confidence` (a finding read with a
// lower mean confidence is flagged for review; default 70).
struct OcrOptions {
    bool enabled = true;
    double review_below = 70.0;
};
OcrOptions _get_ocr_options(const json& policy);

// A recognised line read with a mean confidence below the review threshold:
// [start, end) of the analysis text (its line break left out), its page
// (from 0) and its number on that page (from 1).
struct OcrWeakLine {
    int page_idx = 0;
    int line_no = 0;
    size_t start = 0;
    size_t end = 0;
    double confidence = 0.0;
};

// What recognising the text-less pages of a document gave.
struct OcrRun {
    std::vector<int> pages;          // zero-based indices of the pages read by recognition
    std::vector<float> confidence;   // per character of the extraction; -1 for text-layer characters
};

// Repairs a recognised page before detection, the way its characters were
// printed: full-width Latin letters, digits and the signs of addresses and
// numbers as their ASCII forms (NFKC), a half-width colon or bracket right
// after a Japanese letter as the full-width one a Japanese label is set in
// ("住所:" as "住所："), and no blank between two digits ("平成2 9年" as
// "平成29年": the recogniser splits numbers at wide digit gaps). Boxes and
// confidences stay with their characters.
void _repair_ocr_page(OcrPage& page);

// The recognised lines of an analysis text (`text` with its `boxes`;
// characters with a confidence of 0 or more in `confidence`) whose mean
// confidence is below `review_below`, in text order.
std::vector<OcrWeakLine> weak_ocr_lines(const std::u32string& text, const TextBoxes& boxes,
                                        const std::vector<float>& confidence, double review_below);

// "warning:ocr_low_confidence_lines (page 1: lines 3, 5; page 2: line 1)".
std::string weak_ocr_lines_warning(const std::vector<OcrWeakLine>& lines);

// Flags for review (as _annotate_ocr_hits does) every hit to mask that
// overlaps one of `lines`; returns how many were newly flagged.
size_t _flag_hits_on_weak_lines(DocumentReport& report, const std::vector<OcrWeakLine>& lines);

// Pages of `extraction` that have no positioned character (a scanned page).
std::vector<int> pages_without_text(const ExtractionResult& extraction);

// Replaces the part of each page in `ocr_pages` (page index -> recognised
// page) of `extraction` with the recognised characters and returns the
// per-character confidences of the result. Pages not in the map are kept as
// they are.
std::vector<float> _splice_ocr_pages(ExtractionResult& extraction,
                                     const std::vector<std::pair<int, OcrPage>>& ocr_pages);

// Renders each of `pages` of `src_path` at OCR_DPI on the calling thread and
// recognises up to `threads` of them at once (each recogniser on its own
// thread, so that with Tesseract held to one thread per page -- the worker's
// OMP_THREAD_LIMIT -- the pages, not OpenMP, use the cores the run may
// take), then splices the repaired results into `extraction` in page order.
// At most `threads` + 1 page pictures are alive at a time. Logs one line per
// page, in page order. Throws DocumentError when the document or the models
// cannot be opened.
OcrRun ocr_pages(const std::string& src_path, ExtractionResult& extraction,
                 const std::vector<int>& pages, const LogFn& log, unsigned threads = 1);

// The recognition step of ocr_pages alone: the pages read (page index, its
// repaired characters), in page order; pages that could not be rendered are
// left out.
std::vector<std::pair<int, OcrPage>> recognise_pages(const std::string& src_path,
                                                     const std::vector<int>& pages,
                                                     const LogFn& log, unsigned threads = 1);

// A recognised line that starts (after blanks) with the label of a
// sensitive field and a colon ("メール：", "登録番号:", ...): what of its value
// (from the first non-blank after the colon to the end of the line) no hit
// covers becomes a hit of the label's type (rule `ocr_label_value`), so that
// a value the recogniser garbled past the engine's patterns ("taro .
// yamadaQkakuu- shoji.example.jp", "TT9876543210987", the "- 0412" of
// "KS-2025 - 0412") is still masked. Only lines whose label was recognised
// (a confidence of 0 or more in `confidence`) are looked at; a part with no
// letter or digit is left alone. The new hits are put into the report's hits
// in text order, counted in its summary, and their replacements (a stable
// label numbered after the engine's, or black boxes) written into
// `masked_text` (the engine's masked form of `text`). Call it on the engine's
// report before any extras are added. Returns the number of hits added.
size_t _add_ocr_label_value_hits(DocumentReport& report, std::u32string& masked_text,
                                 std::u32string_view text, const std::vector<float>& confidence,
                                 const EngineSettings& settings);

// For every hit over recognised characters: appends `ocr_confidence` (the mean
// confidence of its recognised characters, one decimal) and, when that is
// below `review_below`, sets `review_flag` and adds a copy to the report's
// review list (in text order, counted in summary.review_hits), the way the
// engine flags a weak finding. Hits on text-layer characters are untouched.
// Returns the number of hits flagged.
size_t _annotate_ocr_hits(DocumentReport& report, const std::vector<float>& confidence,
                          double review_below);

}  // namespace mireval
