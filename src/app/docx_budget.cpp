#include "docx_budget.h"

#include <zip.h>

#include <memory>
#include <string_view>
#include <vector>

#include "errors.h"

namespace mireval {

namespace {

constexpr size_t CHUNK_BYTES = 256 * 1024;

struct ArchiveCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

bool is_xml_part(std::string_view name) {
    return name.ends_with(".xml") || name.ends_with(".rels") || name.ends_with(".XML");
}

[[noreturn]] void over(const std::string& what, const std::string& key) {
    throw DocumentError("the DOCX package exceeds the processing limits: " + what + " (limits." + key +
                        ")");
}

}  // namespace

void check_docx_budget(const std::string& path, const DocumentLimits& limits) {
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) return;
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    uint64_t declared = 0;
    std::vector<zip_uint64_t> xml_parts;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        if (st.valid & ZIP_STAT_SIZE) declared += st.size;
        if (declared > limits.docx_max_bytes)
            over("its parts inflate to more than " + std::to_string(limits.docx_max_bytes / (1024 * 1024)) +
                     " MB",
                 "docx_max_mb");
        if ((st.valid & ZIP_STAT_NAME) && is_xml_part(st.name)) xml_parts.push_back(st.index);
    }
    // An element starts at every '<' that opens a tag: not an end tag, a
    // declaration, a comment or a processing instruction.
    uint64_t elements = 0;
    std::vector<char> chunk(CHUNK_BYTES);
    for (zip_uint64_t index : xml_parts) {
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), index, 0));
        if (!entry) continue;  // the route reports what it cannot read
        bool after_lt = false;
        uint64_t read_total = 0;
        for (zip_int64_t n; (n = zip_fread(entry.get(), chunk.data(), chunk.size())) > 0;) {
            // Whatever the entry declares, no more than the size budget is inflated.
            read_total += static_cast<uint64_t>(n);
            if (read_total > limits.docx_max_bytes)
                over("a part inflates to more than " + std::to_string(limits.docx_max_bytes / (1024 * 1024)) +
                         " MB",
                     "docx_max_mb");
            for (zip_int64_t k = 0; k < n; ++k) {
                const char c = chunk[static_cast<size_t>(k)];
                if (after_lt && c != '/' && c != '?' && c != '!') ++elements;
                after_lt = c == '<';
            }
            if (elements > limits.docx_max_xml_nodes)
                over("more than " + std::to_string(limits.docx_max_xml_nodes) + " XML elements",
                     "docx_max_xml_nodes");
        }
    }
}

}  // namespace mireval
