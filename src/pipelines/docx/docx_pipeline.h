// The DOCX route: extract the analysis text from the document's segments, let
// the engine find and render findings on it, cut every masked finding into
// pieces local to the segments it touches and write those pieces into a copy
// of the document, formatting kept. The engine's masked text goes to the
// report, not into the document.
//
// The package's hidden data goes as docx_scrub.h describes (policy keys
// docx.keep_properties and docx.replace_images), the parts it does not
// understand as docx_allowlist.h does; with docx.keep_embedded, embedded Word
// documents are masked through this route and kept, and a document with any
// other embedded object is refused; the core properties that read as text
// are masked on engine runs of their own. What was removed is named by
// "info:..." codes in the report's docx_warnings.
//
// After writing, the output package is searched for the original text of
// every masked finding (docx_residual.h; text a granular replacement keeps on
// purpose is not searched). Any one found fails the document in every mode:
// the written file is removed and DocxResidualError names the parts.
#pragma once

#include <string>
#include <vector>

#include "docx_residual.h"
#include "docx_rewrite.h"
#include "docx_segments.h"
#include "masking_engine.h"
#include "text_pipeline.h"

namespace mireval {

inline constexpr const char* WARNING_SEGMENT_NOT_FOUND = "warning:segment_not_found";
inline constexpr const char* WARNING_SEGMENT_OVERLAP = "warning:segment_overlap_applied";

// What one finding covers of one segment.
struct SegmentPiece {
    std::string seg_id;
    size_t local_start = 0;
    size_t local_end = 0;
    bool overlap = false;  // the finding does not lie entirely inside this segment
};

// Throws DocumentError (unreadable or hostile input, unwritable output; no
// output file is left behind), DocxResidualError, or the engine's errors.
// The policy's package switches (docx.keep_properties, docx.replace_images).
// When `masked_copy` names a DOCX this route has written, the masked texts of
// its core properties (and with docx.keep_embedded its masked embedded
// documents) are carried over too, so that another rewrite of the same source
// (the workbench's save from its review state) strips exactly as much as the
// route did.
DocxRewriteOptions docx_rewrite_options(const json& policy, const std::string& masked_copy = "");

PipelineResult process_docx_file(const std::string& src_path, const std::string& dst_path,
                                 MaskingEngine& engine);

// The pieces of the span [start, end) of the analysis text. The line feed
// between two segments belongs to neither.
std::vector<SegmentPiece> map_span_to_segments(long long start, long long end,
                                               const std::vector<Segment>& segments);

// Black boxes are re-counted to the piece's length; any other replacement is
// written whole into every piece.
std::u32string _piece_replacement(std::u32string_view full_repl, long long piece_len);
bool _is_black_replacement(std::u32string_view replacement);

}  // namespace mireval
