// Run-level rewriting of a DOCX document: each replacement is written into
// the runs holding the text it replaces, so every character outside the
// replacements keeps its run, its formatting and its place, and every part
// that is not edited is copied unchanged.
//
// Replacements of one segment must lie inside its text (0 <= start <= end <=
// length); a map that breaks this for a body paragraph or a cell ends the
// rewrite with DocumentError before anything is written. Overlapping maps of
// one segment are merged into one replacement over their union (the text of
// the first one; black boxes are re-counted to the union's length).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "docx_package.h"

namespace mireval {

// One replacement in one segment (offsets relative to the segment's text).
struct DocxRewriteMap {
    std::string seg_id;
    size_t local_start = 0;
    size_t local_end = 0;
    std::u32string replacement;
};

// The same without the segment: offsets relative to the paragraph or cell.
struct LocalReplacement {
    size_t start = 0;
    size_t end = 0;
    std::u32string replacement;
};

// What the rewrite does to the package beside the text (see docx_scrub.h).
struct DocxRewriteOptions {
    // Leave the document properties (creator, last modified by, manager,
    // company, custom properties, title ...) as they are.
    bool keep_properties = false;
    // Replace every picture of word/media by a plain grey picture of the same
    // size (PNG, JPEG and GIF are measured; other formats are counted only).
    bool replace_images = false;
    // New texts of core properties by local name (title, subject, keywords,
    // description, category); those absent stay.
    std::map<std::string, std::u32string> property_texts;
    // Embedded Word documents kept as these masked packages (by part name)
    // instead of being dropped; their previews become grey pictures.
    std::map<std::string, std::string> embedded_documents;
};

// Reads the DOCX at `src_path` anew, applies the maps, removes the hidden
// data the options do not keep, and saves the result to `dst_path`
// (overwriting; atomically). Maps with an empty or unknown seg_id change
// nothing. Returns the codes that name what was removed or not inspected
// ("info:..." / "warning:..."). Throws DocumentError.
std::vector<std::string> rewrite_docx_with_maps(const std::string& src_path,
                                                const std::string& dst_path,
                                                const std::vector<DocxRewriteMap>& docx_maps,
                                                const DocxRewriteOptions& options = {});

// Test-only fault injection: when set, called on the rewritten package right
// before it is saved, so that a test can leave behind what the route's own
// check must catch. Not set in the product.
void _set_rewrite_fault(std::function<void(DocxPackage&)> fault);

// The walk of extract_docx_segments on the rewrite's own document; `obj` is
// the first paragraph of a header or footer, the paragraph (P) or the cell (C).
struct SameDocSegment {
    std::string seg_id;
    std::string kind;
    pugi::xml_node obj;
    std::u32string text;
    XmlPart* part = nullptr;
    pugi::xml_node twin{};            // the mc:Fallback copy of a text box paragraph
    pugi::xml_attribute attribute{};  // kind ATR
};
std::vector<SameDocSegment> _iter_segments_same_doc(DocxPackage& document);

void _apply_replacements_to_paragraph(const DocxParagraph& paragraph,
                                      const std::vector<LocalReplacement>& replacements);
// Every replacement takes effect: once one has crossed a paragraph break and
// moved the cell text into the first paragraph, the others (all before it)
// are applied to that paragraph at their cell offsets.
void _apply_replacements_to_cell(const DocxCell& cell,
                                 const std::vector<LocalReplacement>& replacements);
void _apply_replacements_to_runs(const std::vector<DocxRun>& runs,
                                 const std::vector<LocalReplacement>& replacements);
// (run before, run after); an empty DocxRun stands for "nothing".
std::pair<DocxRun, DocxRun> _split_run_at(const DocxRun& run, long long offset);
std::u32string _apply_backward(std::u32string_view text,
                               const std::vector<LocalReplacement>& replacements);

}  // namespace mireval
