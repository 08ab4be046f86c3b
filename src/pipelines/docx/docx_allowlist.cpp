/*
 * Decides which parts and relationships of an opened DOCX package stay, and removes the others.
 * reachable walks the relationships breadth first from the package and the main part, and
 * docx_drop_reason judges each kind it meets. apply_docx_allowlist uses that walk twice: first to
 * find the sources whose relationships it drops, then, with those gone, to find the parts that are
 * still reached. Whatever the second walk misses is removed, and the content types are brought
 * into line last. The edits are made on the shared DocxPackage, and the returned notes say what
 * was done.
 */
#include "docx_allowlist.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <set>

#include "docx_scrub.h"
#include "errors.h"

namespace mireval {

namespace {

// No relationship points to this entry, so the removal pass has to spare it by name.
constexpr const char* CONTENT_TYPES = "[Content_Types].xml";

// Relationship kinds whose parts the route reads and masks, cleans, or knows
// to hold no free text. Hyperlinks are not among them: an external one is
// judged by its address, an internal one (to a part of the package) goes.
constexpr std::string_view KEPT_KINDS[] = {
    "officeDocument",
    "core-properties",
    "extended-properties",
    "custom-properties",
    "styles",
    "stylesWithEffects",
    "numbering",
    "settings",
    "webSettings",
    "fontTable",
    "theme",
    "header",
    "footer",
    "footnotes",
    "endnotes",
    "comments",
    "commentsExtended",
    "commentsIds",
    "commentsExtensible",
    "people",
    "customXml",
    "customXmlProps",
    "image",
};

struct DropReason {
    std::string_view kind;
    std::string_view reason;
};
// These entries only choose the wording of a note. A kind found in neither list is dropped all the
// same, as "not understood", so a missing entry here lets nothing through.
constexpr DropReason DROP_REASONS[] = {
    {"vbaProject", "macros"},
    {"wordVbaData", "macros"},
    {"vbaProjectSignature", "macros"},
    {"keyMapCustomizations", "macros"},
    {"attachedToolbars", "macros"},
    {"glossaryDocument", "building blocks"},
    {"chart", "chart"},
    {"chartUserShapes", "chart"},
    {"diagramData", "SmartArt"},
    {"diagramLayout", "SmartArt"},
    {"diagramQuickStyle", "SmartArt"},
    {"diagramColors", "SmartArt"},
    {"diagramDrawing", "SmartArt"},
    {"oleObject", "embedded object"},
    {"package", "embedded object"},
    {"control", "ActiveX control"},
    {"aFChunk", "imported content"},
    {"webextension", "web extension"},
    {"webextensiontaskpanes", "web extension"},
    {"font", "embedded font"},
    {"printerSettings", "printer settings"},
    {"thumbnail", "thumbnail"},
};

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F have where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gives "png" for "word/media/image1.PNG" and "rels" for "_rels/.rels". A dot that belongs to a
// folder does not count: "a.b/c" has no extension.
std::string extension_of(std::string_view name) {
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return lower(name.substr(dot + 1));
}

bool is_embedding(std::string_view kind) { return kind == "oleObject" || kind == "package"; }

// Kept parts reached from the package through kept relationships, the main
// part always among them.
std::set<std::string> reachable(DocxPackage& doc,
                                const std::map<std::string, std::string>& kept_embedded) {
    // The main part is put in by hand, so it stays even when no relationship names it. The empty
    // name in the queue stands for the package's own relationships.
    std::set<std::string> kept{doc.main_part_name()};
    std::deque<std::string> queue{"", doc.main_part_name()};
    while (!queue.empty()) {
        const std::string source = queue.front();
        queue.pop_front();
        for (const DocxRelationship& rel : doc.relationships(source)) {
            if (rel.external) continue;
            const auto target = docx_resolve_target(source, rel.target);
            if (!target || !doc.has_entry(*target) || doc.is_removed(*target)) continue;
            // Embedded kinds have a drop reason, so they pass the test below only when the caller
            // supplied masked bytes for exactly this target.
            const bool kept_object =
                is_embedding(docx_relationship_kind(rel.type)) && kept_embedded.count(*target);
            if (!kept_object && !docx_drop_reason(docx_relationship_kind(rel.type)).empty())
                continue;
            // An embedded package's own parts are inside it, not in this package.
            if (kept.insert(*target).second && !kept_object) queue.push_back(*target);
        }
    }
    return kept;
}

// Relationship ids that the attributes of a subtree name.
std::set<std::string> referenced_ids_below(pugi::xml_node root) {
    // Takes the value of every prefixed attribute, not just of r:id or r:embed, so the set also
    // holds values that are no ids. That errs towards keeping: a relationship counts as unused
    // only if no such attribute carries its id.
    struct Finder : pugi::xml_tree_walker {
        std::set<std::string> ids;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() != pugi::node_element) return true;
            for (pugi::xml_attribute a : n.attributes()) {
                const std::string_view name = a.name();
                if (!name.starts_with("xmlns") && name.find(':') != std::string_view::npos)
                    ids.insert(a.value());
            }
            return true;
        }
    } finder;
    // traverse visits the nodes below the root but not the root itself, hence the loop after it
    // for the root's own attributes.
    root.traverse(finder);
    for (pugi::xml_attribute a : root.attributes())
        if (std::string_view(a.name()).find(':') != std::string_view::npos)
            finder.ids.insert(a.value());
    return std::move(finder.ids);
}

// An embedded document that stays: its masked package replaces it, and the
// pictures its object shows (a preview of its first page) become grey.
void keep_embedded_object(DocxPackage& doc, const std::string& source, const DocxRelationship& rel,
                          const std::string& target, const std::string& masked) {
    doc.replace_entry(target, masked);
    // Parses the referring part if that has not happened yet, and throws DocumentError when it
    // cannot be read.
    XmlPart& part = doc.part(source);
    const WordNames& w = part.w;
    // Collects the elements that name this relationship, such as the OLE element whose r:id equals
    // rel.id. The search starts there because the preview picture is named by a different element
    // beside it.
    struct Finder : pugi::xml_tree_walker {
        std::string id;
        std::vector<pugi::xml_node> hits;
        bool for_each(pugi::xml_node& n) override {
            for (pugi::xml_attribute a : n.attributes())
                if (std::string_view(a.name()).find(':') != std::string_view::npos &&
                    id == a.value())
                    hits.push_back(n);
            return true;
        }
    } finder;
    finder.id = rel.id;
    part.xml.traverse(finder);
    std::set<std::string> preview_ids;
    for (pugi::xml_node n : finder.hits) {
        // Climbs to the direct child of the run, the element that holds both the object and its
        // preview. If no run lies above, the climb ends at the document itself, and the ids of the
        // whole part count as preview ids.
        pugi::xml_node object = n;
        while (object.parent() && !w.is(object.parent(), "r")) object = object.parent();
        for (const std::string& id : referenced_ids_below(object)) preview_ids.insert(id);
    }
    for (const DocxRelationship& r : doc.relationships(source)) {
        // Only pictures inside the package whose id was found near the object are replaced; other
        // pictures of the same part are left as they are.
        if (r.external || docx_relationship_kind(r.type) != "image" || !preview_ids.count(r.id))
            continue;
        const auto picture = docx_resolve_target(source, r.target);
        if (!picture || !doc.has_entry(*picture)) continue;
        doc.replace_entry(*picture, docx_grey_png(32, 32));
        // The new bytes are PNG whatever the entry is called: "image1.emf" now holds a PNG. An
        // Override for this one part states that and takes precedence over the Default for its
        // extension, which other pictures may still need.
        drop_content_type(doc, *picture);
        if (doc.has_entry(CONTENT_TYPES)) {
            XmlPart& types = doc.part(CONTENT_TYPES);
            pugi::xml_node o = types.xml.document_element().append_child("Override");
            o.append_attribute("PartName") = ("/" + *picture).c_str();
            o.append_attribute("ContentType") = "image/png";
            doc.mark_edited(types);
        }
    }
}

// Relationship parts end in ".rels" and so do not count, though they hold XML too.
bool is_xml_entry(const std::string& name) {
    const std::string ext = extension_of(name);
    return ext == "xml";
}

}  // namespace

// "theme" gives an empty reason and stays, "chart" gives "chart", and a made-up "foo" gives "not
// understood". An empty result is the only sign for keeping, so an entry in DROP_REASONS must
// never have an empty text.
std::string_view docx_drop_reason(std::string_view relationship_kind) {
    for (std::string_view kind : KEPT_KINDS)
        if (kind == relationship_kind) return {};
    for (const DropReason& d : DROP_REASONS)
        if (d.kind == relationship_kind) return d.reason;
    return "not understood";
}

bool docx_is_web_target(std::string_view target) {
    const std::string t = lower(target);
    return t.starts_with("http://") || t.starts_with("https://");
}

// The walk returns a sorted set, so the names are read from the package again to give archive
// order. With the empty map, embedded objects are not among them.
std::vector<std::string> docx_kept_parts(DocxPackage& document) {
    const std::set<std::string> kept = reachable(document, {});
    std::vector<std::string> out;
    for (const std::string& name : document.entry_names())
        if (kept.count(name) && !document.is_removed(name)) out.push_back(name);
    return out;
}

// Lists one pair per relationship, so an object that two parts refer to appears twice, each time
// with a different source.
std::vector<std::pair<std::string, std::string>> docx_embedded_objects(DocxPackage& document) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& source : docx_kept_parts(document))
        for (const DocxRelationship& rel : document.relationships(source)) {
            if (rel.external || !is_embedding(docx_relationship_kind(rel.type))) continue;
            const auto target = docx_resolve_target(source, rel.target);
            if (target && document.has_entry(*target)) out.emplace_back(*target, source);
        }
    return out;
}

// The order of the steps matters. Relationships go first, then pictures that lost their last
// mention, then the entries no longer reached, and the content types last, because they depend on
// which entries are left.
std::vector<std::string> apply_docx_allowlist(
    DocxPackage& doc, const std::map<std::string, std::string>& kept_embedded) {
    std::vector<std::string> notes;
    // Filled with emplace, so a part reached by several dropped relationships keeps the first
    // reason.
    std::map<std::string, std::string> why;  // part -> reason, for the notes
    size_t external = 0;

    const std::set<std::string> sources = reachable(doc, kept_embedded);
    std::vector<std::string> all_sources{""};
    all_sources.insert(all_sources.end(), sources.begin(), sources.end());
    for (const std::string& source : all_sources) {
        // relationships returns a list of its own, so dropping one inside the loop does not
        // disturb the iteration.
        for (const DocxRelationship& rel : doc.relationships(source)) {
            const std::string_view kind = docx_relationship_kind(rel.type);
            if (rel.external) {
                if (kind == "hyperlink" && docx_is_web_target(rel.target)) continue;
                drop_relationship(doc, source, rel);
                ++external;
                continue;
            }
            // Internal hyperlinks end up here as well; their kind is in neither list, so they are
            // dropped.
            const std::string_view reason = docx_drop_reason(kind);
            if (reason.empty()) continue;
            const auto target = docx_resolve_target(source, rel.target);
            if (target && is_embedding(kind) && kept_embedded.count(*target)) {
                keep_embedded_object(doc, source, rel, *target, kept_embedded.at(*target));
                continue;
            }
            // The relationship goes even if its target cannot be resolved or does not exist; only
            // a target that is really in the package gets a reason for the notes.
            drop_relationship(doc, source, rel);
            if (!target || !doc.has_entry(*target)) continue;
            why.emplace(*target, std::string(reason));
            if (kind == "aFChunk")
                notes.push_back("warning:docx_altchunk_dropped (" + *target + ")");
        }
    }
    // Pictures that only a removed object showed (the preview of an embedded
    // file) are no longer named by their part.
    for (const std::string& source : sources) {
        if (!is_xml_entry(source)) continue;
        const std::vector<DocxRelationship> rels = doc.relationships(source);
        // Tests for picture relationships first, so that a part without any is not parsed here for
        // nothing.
        if (std::none_of(rels.begin(), rels.end(), [](const DocxRelationship& r) {
                return docx_relationship_kind(r.type) == "image";
            }))
            continue;
        // Read after the loop above has edited the parts, so an id that stood only in a removed
        // object is missing from the set, and its picture loses its relationship.
        const std::set<std::string> ids = referenced_ids_below(doc.part(source).xml);
        for (const DocxRelationship& rel : rels)
            if (docx_relationship_kind(rel.type) == "image" && !ids.count(rel.id))
                drop_relationship(doc, source, rel);
    }

    // Walked again because the dropped relationships may have cut off whole chains: a part reached
    // only through a removed chart is no longer in this set.
    const std::set<std::string> kept = reachable(doc, kept_embedded);
    // A VML shape may carry a packed copy of itself (o:gfxdata, a zipped
    // package in base64) that no check can read.
    size_t packed = 0;
    for (const std::string& name : kept) {
        if (!is_xml_entry(name)) continue;
        XmlPart* part = nullptr;
        try {
            part = &doc.part(name);
        } catch (const DocumentError&) {
            continue;
        }
        struct Finder : pugi::xml_tree_walker {
            std::vector<std::pair<pugi::xml_node, pugi::xml_attribute>> hits;
            bool for_each(pugi::xml_node& n) override {
                for (pugi::xml_attribute a : n.attributes())
                    if (docx_local_name(a.name()) == "gfxdata") hits.emplace_back(n, a);
                return true;
            }
        } finder;
        part->xml.traverse(finder);
        // Done after the traversal, since removing an attribute while its node's attributes are
        // being iterated would break the loop.
        for (auto& [node, attr] : finder.hits) node.remove_attribute(attr);
        if (!finder.hits.empty()) doc.mark_edited(*part);
        packed += finder.hits.size();
    }
    if (packed)
        notes.push_back("info:docx_packed_shape_copies_removed (" + std::to_string(packed) + ")");
    // The relationship parts of kept parts are not targets of any relationship themselves, so
    // their names are worked out here and spared below.
    std::set<std::string> kept_rels{docx_rels_name("")};
    for (const std::string& name : kept) kept_rels.insert(docx_rels_name(name));
    std::vector<std::string> dropped;
    for (const std::string& name : doc.entry_names()) {
        if (doc.is_removed(name) || name == CONTENT_TYPES || kept.count(name) ||
            kept_rels.count(name))
            continue;
        // Folder entries hold nothing.
        if (name.ends_with("/")) continue;
        doc.remove_entry(name);
        drop_content_type(doc, name);
        // Relationship parts are removed without a note, as the note for the part they belong to
        // already tells the story.
        if (name.ends_with(".rels")) continue;
        dropped.push_back(name);
    }
    for (const std::string& name : dropped) {
        // A chart reads "info:docx_part_dropped (word/charts/chart1.xml: chart)". Parts that only
        // the chart referred to were never given a reason and read "not referenced".
        const auto it = why.find(name);
        notes.push_back("info:docx_part_dropped (" + name + ": " +
                        (it == why.end() ? std::string("not referenced") : it->second) + ")");
    }
    if (external)
        notes.push_back("info:docx_external_links_removed (" + std::to_string(external) + ")");

    if (doc.has_entry(CONTENT_TYPES)) {
        XmlPart& types = doc.part(CONTENT_TYPES);
        // Collected after the removals, so the Default entry of an extension that has just
        // vanished from the package, such as "bin", can go as well.
        std::set<std::string> extensions;
        for (const std::string& name : doc.entry_names())
            if (!doc.is_removed(name)) extensions.insert(extension_of(name));
        // Part names are compared without regard to case, and PartName begins with a slash, which
        // entry names lack.
        const std::string main = lower("/" + doc.main_part_name());
        // Nodes are only noted in the loop and removed after it, because the loop still needs
        // their next_sibling.
        std::vector<pugi::xml_node> gone;
        bool main_typed = false;
        for (pugi::xml_node n = types.xml.document_element().first_child(); n;
             n = n.next_sibling()) {
            const std::string_view local = docx_local_name(n.name());
            if (local == "Default" && !extensions.count(lower(n.attribute("Extension").value()))) {
                gone.push_back(n);
            } else if (local == "Override" && lower(n.attribute("PartName").value()) == main) {
                main_typed = true;
                pugi::xml_attribute type = n.attribute("ContentType");
                // The old type goes into the note before it is overwritten, so the reader learns
                // that a template or macro-enabled file was converted. A plain document is left
                // unedited.
                if (std::string_view(type.value()) != DOCX_DOCUMENT_CONTENT_TYPE) {
                    notes.push_back("info:docx_converted_to_document (" +
                                    std::string(type.value()) + ")");
                    type.set_value(DOCX_DOCUMENT_CONTENT_TYPE);
                    doc.mark_edited(types);
                }
            }
        }
        for (pugi::xml_node n : gone) n.parent().remove_child(n);
        if (!gone.empty()) doc.mark_edited(types);
        // Without an Override the main part got its type from the Default of its extension, so the
        // document type is stated here explicitly.
        if (!main_typed) {
            pugi::xml_node o = types.xml.document_element().append_child("Override");
            o.append_attribute("PartName") = ("/" + doc.main_part_name()).c_str();
            o.append_attribute("ContentType") = DOCX_DOCUMENT_CONTENT_TYPE;
            doc.mark_edited(types);
        }
    }
    return notes;
}

}  // namespace mireval
