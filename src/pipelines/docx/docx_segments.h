// Segments of a DOCX document: the pieces whose texts, each followed by one
// line feed, form the analysis text — the first paragraph of each default
// header and footer, the body's paragraphs, then the cells of the body's
// tables. The walk below is the one contract between extraction and
// rewriting: both list the same segments with the same identifiers.
//
// A header or footer shared by several sections and a cell reached twice are
// listed once (the first time), so each receives its replacements once.
//
// After these described segments come the further texts of the package, one
// segment per paragraph (empty ones left out), with kinds naming their place:
//   HDR, FTR  a header or footer paragraph not read above (further paragraphs,
//             first-page and even-page headers and footers, their tables)
//   NTC       a paragraph of a table nested in a body cell
//   TXB       a text box paragraph (the mc:Fallback copy of a text box is not
//             listed: it receives the replacements of its mc:Choice twin)
//   FTN, ETN, CMT, GLS  footnotes, endnotes, comments, the glossary document
//   OTH       any other paragraph of the main document
//   DEL       the tracked deletions (and moves away) of one paragraph
//   XML       the character data of one element of a custom XML data part
//   FLD, RUB, ETX, ATR, LNK  free text outside the runs (docx_places.h)
// Documents without such places give exactly the described segments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "docx_package.h"

namespace mireval {

inline constexpr const char* WARNING_TRACK_CHANGES = "warning:track_changes_detected";

struct Segment {
    std::string seg_id;  // kind letter + six-digit running number, e.g. "P000002"
    std::string kind;    // "H", "F", "P" or "C"
    pugi::xml_node obj;  // w:hdr / w:ftr root (H, F), w:p (P) or w:tc (C)
    std::u32string text;
    size_t global_start = 0;
    size_t global_end = 0;
};

struct DocxExtraction {
    std::u32string text;  // segment texts, each followed by "\n"
    std::vector<Segment> segments;
    std::vector<std::string> warnings;
    // Keeps the segments' `obj` nodes alive.
    std::shared_ptr<DocxPackage> document;
};

// Opens the file read-only and walks it. Throws DocumentError when the file
// is not a readable DOCX document.
DocxExtraction extract_docx_segments(const std::string& path);

// One step of the shared walk: the piece's container (header/footer root,
// paragraph or cell), the paragraph a header or footer is read from, the part
// holding them, and the text.
struct WalkedSegment {
    std::string seg_id;
    std::string kind;
    pugi::xml_node container;
    pugi::xml_node paragraph;  // first paragraph for H and F, the paragraph for P
    XmlPart* part = nullptr;
    std::u32string text;
    // The mc:Fallback copy of a text box paragraph (kinds TXB and DEL).
    pugi::xml_node twin{};
    pugi::xml_attribute attribute{};  // kind ATR
};

std::vector<WalkedSegment> _walk_segments(DocxPackage& document);

// Kinds whose segment is one paragraph (`paragraph`) edited run by run.
bool _is_further_paragraph_kind(const std::string& kind);

std::string _segment_id(const std::string& kind, size_t number);

}  // namespace mireval
