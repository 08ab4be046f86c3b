// DOCX fixtures for the pipeline tests: packages written with libzip from XML
// strings, and readers for the entries of a written package.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mireval::fixture {

namespace fs = std::filesystem;

// Aggregate in the order name, data, store, so a table row can give just {name, data} and gets a
// deflated entry. Reordering the members would break those rows.
struct ZipEntry {
    std::string name;
    std::string data;
    bool store = false;  // stored instead of deflated
};

// Writes the entries in vector order. The ASSERT macros leave this function only, so after a
// failure the calling test goes on, with its own checks as the next barrier.
inline void write_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << "zip_open " << err;
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it during zip_close,
        // so `entries` must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        ASSERT_NE(src, nullptr);
        // Without ZIP_FL_OVERWRITE a second entry of exactly the same name gives -1 and fails the
        // assertion. Names that differ in case or slashes count as different here.
        const zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0) << zip_strerror(z);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx),
                                 e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // The archive is compressed and written to disk here, so errors in reading the sources or
    // writing the file show up at this point.
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Names in archive order. A file that cannot be opened as a zip gives an empty list, the same as
// an archive without entries.
inline std::vector<std::string> entry_names(const fs::path& path) {
    std::vector<std::string> out;
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        out.push_back(zip_get_name(z, i, 0));
    zip_discard(z);
    return out;
}

// The entry's bytes: decompressed, or as stored in the archive (`raw`).
inline std::string read_entry(const fs::path& path, const std::string& name, bool raw = false) {
    // Failures come back as the marker texts below instead of an empty string, so an absent entry
    // can be told from one that has no bytes.
    int err = 0;
    zip_t* z = zip_open(path.string().c_str(), ZIP_RDONLY, &err);
    if (!z) return "<no zip>";
    // With `raw` the compressed bytes are returned, so two archives compare equal only if the
    // compressed form agrees too.
    zip_file_t* f = zip_fopen(z, name.c_str(), raw ? ZIP_FL_COMPRESSED : 0);
    if (!f) {
        zip_discard(z);
        return "<no entry>";
    }
    std::string out;
    char buf[8192];
    // Signed, because zip_fread returns -1 on an error. The loop ends on that as well as on 0, and
    // what was read up to then is returned.
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    zip_discard(z);
    return out;
}

// Binary mode keeps archive bytes unchanged. A file that cannot be opened gives an empty string.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts with a blank, so it can follow an element name directly, as in "<w:document" + NS + ">".
// It binds only the prefixes w and r.
inline const std::string NS =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// A paragraph of plain runs, one per text.
inline std::string para(std::initializer_list<std::string> runs) {
    // The texts go in unescaped: a caller must write & and < as entities. xml:space keeps blanks
    // at the edges of a run.
    std::string out = "<w:p>";
    for (const auto& t : runs) out += R"(<w:r><w:t xml:space="preserve">)" + t + "</w:t></w:r>";
    return out + "</w:p>";
}
// The inner braces select the overload for a list of runs; without them the function would call
// itself. Empty text gives a paragraph with no run at all.
inline std::string para(const std::string& text) { return text.empty() ? "<w:p/>" : para({text}); }

// A run showing the picture of relationship `rel_id`, and that relationship.
inline std::string picture_run(const std::string& rel_id) {
    // Declares the prefix a itself but relies on r from the root of the part, so it fits in parts
    // whose root carries NS.
    return R"(<w:r><w:drawing><a:blip xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" r:embed=")" +
           rel_id + R"("/></w:drawing></w:r>)";
}
inline std::string image_rel(const std::string& rel_id, const std::string& target) {
    // There is no TargetMode, so the target is a part of the package, relative to the source
    // part's folder: media/image1.png in the document's relationships means word/media/image1.png.
    return R"(<Relationship Id=")" + rel_id +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
           target + R"("/>)";
}

inline std::string cell(const std::string& paragraphs) {
    return "<w:tc><w:tcPr/>" + paragraphs + "</w:tc>";
}
inline std::string row(std::initializer_list<std::string> cells) {
    std::string out = "<w:tr>";
    for (const auto& c : cells) out += cell(c);
    return out + "</w:tr>";
}
inline std::string table(std::initializer_list<std::string> rows) {
    std::string out = "<w:tbl><w:tblPr/>";
    for (const auto& r : rows) out += r;
    return out + "</w:tbl>";
}

// Made for designated initialisers: a test names the members it needs, in this order, and the rest
// stay empty. All strings are raw XML and go into the package as they are.
struct DocxLayout {
    std::string body{};        // children of w:body before the final section properties
    std::string header{};      // children of w:hdr; none when empty
    std::string footer{};      // children of w:ftr; none when empty
    std::string sect_extra{};  // more children of the final w:sectPr
    std::vector<ZipEntry> extra_parts{};
    std::string extra_rels{};  // more Relationship elements of the document
};

// Builds the parts of a small valid package. The order is relied on: index 2 is word/document.xml,
// which tests overwrite by position, and extra parts come last.
inline std::vector<ZipEntry> docx_entries(const DocxLayout& s) {
    std::string overrides =
        R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
        R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
        R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)";
    std::string rels =
        R"(<Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)";
    std::string refs;
    // A header takes four matching pieces: content type, relationship, reference in the section
    // properties, and the part itself, added further down. The id rIdH1 ties the relationship to
    // the reference. The footer works the same way.
    if (!s.header.empty()) {
        overrides +=
            R"(<Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/>)";
        rels +=
            R"(<Relationship Id="rIdH1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/>)";
        refs += R"(<w:headerReference w:type="default" r:id="rIdH1"/>)";
    }
    if (!s.footer.empty()) {
        overrides +=
            R"(<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>)";
        rels +=
            R"(<Relationship Id="rIdF1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" Target="footer1.xml"/>)";
        refs += R"(<w:footerReference w:type="default" r:id="rIdF1"/>)";
    }
    rels += s.extra_rels;
    const std::string decl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                             "\r\n";
    std::vector<ZipEntry> out = {
        {"[Content_Types].xml",
         decl +
             R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
             R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
             R"(<Default Extension="xml" ContentType="application/xml"/>)" +
             overrides + "</Types>"},
        {"_rels/.rels",
         decl +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
             R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
             R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
             "</Relationships>"},
        {"word/document.xml",
         decl + "<w:document" + NS + "><w:body>" + s.body + "<w:sectPr>" + refs + s.sect_extra +
             R"(<w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>)"},
        {"word/_rels/document.xml.rels",
         decl +
             R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
             rels + "</Relationships>"},
        {"word/styles.xml",
         decl + "<w:styles" + NS +
             R"(><w:docDefaults/><w:style w:type="paragraph" w:styleId="Normal"><w:name w:val="Normal"/></w:style></w:styles>)"},
        {"docProps/core.xml",
         decl +
             R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>契約書</dc:title></cp:coreProperties>)"},
    };
    if (!s.header.empty())
        out.push_back({"word/header1.xml", decl + "<w:hdr" + NS + ">" + s.header + "</w:hdr>"});
    if (!s.footer.empty())
        out.push_back({"word/footer1.xml", decl + "<w:ftr" + NS + ">" + s.footer + "</w:ftr>"});
    // Extra parts get no content type entry of their own. The .xml and .rels ones fall under the
    // defaults above; a test that needs another type edits [Content_Types].xml itself.
    for (const auto& e : s.extra_parts) out.push_back(e);
    return out;
}

inline void write_docx(const fs::path& path, const DocxLayout& layout) {
    write_zip(path, docx_entries(layout));
}

// A fresh folder per test, removed afterwards.
class TempDir {
  public:
    // The path depends on the test and the process alone, so two objects alive at once in one test
    // share a folder and the second empties it. Loops therefore create one per pass and let it go
    // before the next.
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps parallel runs of the same case apart.
        std::string name = std::string("mireval_docx_") + (info ? info->test_suite_name() : "x") +
                           "_" + (info ? info->name() : "y") + "_" + std::to_string(::getpid());
        // Names of parameterised tests contain slashes, which would otherwise make nested folders.
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = fs::temp_directory_path() / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a file system error, which matters in
        // a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

}  // namespace mireval::fixture
