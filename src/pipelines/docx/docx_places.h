// Free text of a DOCX package outside the runs of its paragraphs, each place
// read as one further segment of the analysis text (after those of
// docx_segments.h) so that the engine masks it like the body:
//   FLD  the field instructions of one paragraph (w:instrText and
//        w:delInstrText joined: HYPERLINK "mailto:...", INCLUDETEXT paths,
//        TC and XE entries, MERGEFIELD switches), split over runs or not
//   RUB  the reading of a ruby (w:rt; its base is read in the paragraph)
//   ETX  the character data of any other element of a kept part (math text,
//        a run the paragraph walk does not reach), unless it reads as
//        structure (see below)
//   ATR  the value of an attribute of a kept part that is not structure:
//        alternative texts, titles, WordArt strings, simple-field
//        instructions, form-field and content-control values, bookmark
//        names, document variables, mail-merge settings, tooltips ...
//   LNK  the address of an external web hyperlink the route would keep
//
// Structure is either on a list (font, style and theme names, VML geometry
// and CSS, markup-compatibility lists, URIs of extensions) or shaped like it:
// short ASCII without blanks, '@', '\' or "://", and no long run of digits
// that could be a telephone, account or card number. Everything else is
// read, masked where the engine finds something, and the route's check
// searches all of it again.
#pragma once

#include <string>
#include <vector>

#include "docx_package.h"

namespace mireval {

struct DocxPlace {
    std::string kind;
    pugi::xml_node node;              // the paragraph (FLD), w:rubyBase or w:rt (RUB), the
                                      // element (ETX, ATR), the Relationship element (LNK)
    pugi::xml_attribute attribute{};  // ATR only
    XmlPart* part = nullptr;
    std::u32string text;
};

// The places of one kind group per part, in a fixed order: for each walked
// text part (`text_parts`, the main part first) its fields, rubies and
// element texts; then the attributes of every kept XML part; then the link
// addresses. Throws DocumentError when a kept part cannot be read.
std::vector<DocxPlace> docx_places(DocxPackage& document,
                                   const std::vector<std::string>& text_parts);

// Whether a value reads as structure (above).
bool docx_is_structure_value(std::string_view value);

// Writes `text` back into a place of kind FLD, ETX or ATR (RUB is a run
// container, LNK is dropped by the caller).
void docx_set_place_text(const DocxPlace& place, std::u32string_view text);

// Replaces the character data of an element by `text`, where its first
// character data stood.
void docx_set_character_data(pugi::xml_node element, std::u32string_view text);

}  // namespace mireval
