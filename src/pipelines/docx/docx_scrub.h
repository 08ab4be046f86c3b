// Hidden data of a DOCX package that the text walk does not reach: document
// properties, the thumbnail, authors of comments and tracked changes, links to
// local files, the targets of masked links and the pictures. The scrub edits
// the opened package before it is saved; it returns one code per kind of thing
// removed ("info:docx_thumbnail_removed", "info:docx_comment_authors_replaced
// (3)", ...) and "warning:docx_images_not_inspected (N)" for pictures kept.
//
// Every part and relationship it removes is removed together with its
// relationship, its content-type entry and the attributes that referred to
// it, so the saved package has no relationship to a missing part.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "docx_package.h"
#include "docx_rewrite.h"

namespace mireval {

inline constexpr const char* DOCX_NEUTRAL_AUTHOR = "Author";
inline constexpr const char* DOCX_NEUTRAL_INITIALS = "A";
// What stands in the text where a removed object (embedded file, chart,
// diagram, control, linked picture) was.
inline constexpr const char* DOCX_OBJECT_PLACEHOLDER = "［削除されたオブジェクト］";

// Part name -> ids of hyperlink relationships whose link text was masked.
using MaskedLinks = std::map<std::string, std::set<std::string>>;

// Throws DocumentError when a part it must edit cannot be read.
std::vector<std::string> scrub_docx_package(DocxPackage& document, const MaskedLinks& links,
                                            const DocxRewriteOptions& options);

// Removes the content-type override of a part.
void drop_content_type(DocxPackage& doc, const std::string& part_name);
// Removes a relationship and every reference its source part holds to it: a
// hyperlink keeps its runs (and loses its tooltip), an object inside a run
// (drawing, picture, embedded object, mc:AlternateContent) is replaced by
// DOCX_OBJECT_PLACEHOLDER, and any other element holding the reference goes.
void drop_relationship(DocxPackage& doc, const std::string& source, const DocxRelationship& rel);
// The same, and the part itself with its own relationships and content type.
void drop_part(DocxPackage& doc, const std::string& source, const DocxRelationship& rel,
               const std::string& part_name);

// The core properties that are masked like text (title, subject, keywords,
// description, category): local name and text, those present and not empty.
std::vector<std::pair<std::string, std::u32string>> docx_core_texts(DocxPackage& document);

// The pictures of the package (entries under word/media/).
std::vector<std::string> docx_media_entries(const DocxPackage& document);

// A PNG or JPEG without its metadata (text chunks, EXIF, XMP, comments,
// colour profiles), pixels unchanged; nullopt for other formats and for
// pictures that have none.
std::optional<std::string> docx_strip_picture_metadata(const std::string& bytes);

// A plain grey PNG of this size.
std::string docx_grey_png(uint32_t width, uint32_t height);

// A plain grey picture with the size of `bytes` (PNG, JPEG or GIF), as PNG
// bytes; empty when the size cannot be read.
std::string docx_grey_picture(const std::string& bytes);

}  // namespace mireval
