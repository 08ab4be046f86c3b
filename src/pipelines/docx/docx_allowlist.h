// Deny by default: the parts and relationships the DOCX route understands.
// A part is kept only when it is reached from the package's relationships
// through relationships of a kind on the list below (the text parts the walk
// reads and masks, the structure that holds no free text, the properties and
// pictures the scrub cleans). Everything else goes:
// - a part of any other kind is dropped with its relationships and content
//   type; where a run refers to it (a chart, a diagram, an embedded object,
//   an ActiveX control) the object is replaced by DOCX_OBJECT_PLACEHOLDER;
// - a part nothing kept refers to is dropped;
// - an external relationship is kept only when it is a hyperlink to an
//   http(s) address (the route drops those whose text or address it masked);
// - a macro-enabled document or a template becomes a plain document: its
//   main content type is the document's and the macro parts are gone.
// Each drop is named by an "info:" code (what and why); an altChunk, whose
// content would have been part of the text, by a "warning:" code.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docx_package.h"

namespace mireval {

inline constexpr const char* DOCX_DOCUMENT_CONTENT_TYPE =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// Why a part reached by a relationship of this kind (the last segment of its
// type URI) is dropped; empty when the route keeps it.
std::string_view docx_drop_reason(std::string_view relationship_kind);

// Whether an external target is a plain web address.
bool docx_is_web_target(std::string_view target);

// The parts the route keeps, in archive order (relationship parts and
// [Content_Types].xml not included).
std::vector<std::string> docx_kept_parts(DocxPackage& document);

// Edits the opened package as described above; the embedded objects named
// in `kept_embedded` stay, with these bytes. Throws DocumentError when a
// part it must edit cannot be read.
std::vector<std::string> apply_docx_allowlist(
    DocxPackage& document, const std::map<std::string, std::string>& kept_embedded = {});

// Embedded objects (embedded files and packages) that the kept parts refer
// to: part name and the part referring to it.
std::vector<std::pair<std::string, std::string>> docx_embedded_objects(DocxPackage& document);

}  // namespace mireval
