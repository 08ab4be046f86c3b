// Picture inputs: scans saved as PNG, JPEG or TIFF (every frame of a
// multi-page TIFF is a page). Each picture becomes one page of a temporary
// image-only PDF, at the picture's own resolution (300 dpi when it records
// none or an implausible one), and that PDF takes the raster PDF route: its
// pages have no text layer, so they are read by OCR and masked like scanned
// PDF pages. The output is an image-only PDF.
//
// The temporary PDF is written in a scratch folder beside `dst_path` under
// the picture's own file name (the findings' `doc_id`), and removed when the
// run ends, whatever its outcome. Pictures are read and written one at a time.
#pragma once

#include <string>

#include "log_fn.h"
#include "masking_engine.h"
#include "text_pipeline.h"

namespace mireval {

// ".png", ".jpg", ".jpeg", ".tif" and ".tiff" (lower case, with the full stop).
bool is_image_input_extension(const std::string& ext);

// Throws DocumentError for a picture that cannot be read, then what
// process_pdf_file throws.
PipelineResult process_image_file(const std::string& src_path, const std::string& dst_path,
                                  MaskingEngine& engine, const LogFn& log = {});

// Writes the pictures of `src_path` as the pages of an image-only PDF at
// `pdf_path`; returns the number of pages. Exposed for tests.
int _write_pictures_as_pdf(const std::string& src_path, const std::string& pdf_path);

}  // namespace mireval
