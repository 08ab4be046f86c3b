#include "docx_budget.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "docx_package.h"
#include "errors.h"

namespace mireval {

namespace {

constexpr size_t CHUNK_BYTES = 256 * 1024;
// Deflate gives real parts a few times to a few tens of times over (pictures
// hardly at all); a part of more than a megabyte that inflates more than
// MAX_RATIO times over is bytes made to blow up, which the route would hold
// whole (in its residual check of the written package among others).
constexpr uint64_t MAX_RATIO = 100;
constexpr uint64_t RATIO_FROM_BYTES = 1024 * 1024;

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

std::string megabytes(uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// --- The central directory as it is written, for the offsets libzip keeps
// to itself.

uint64_t le(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

constexpr uint32_t EOCD_SIG = 0x06054b50;
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr uint32_t ZIP64_EOCD_SIG = 0x06064b50;
constexpr uint32_t CENTRAL_SIG = 0x02014b50;
constexpr uint32_t LOCAL_SIG = 0x04034b50;
constexpr size_t EOCD_BYTES = 22;
constexpr size_t CENTRAL_BYTES = 46;
constexpr size_t LOCAL_BYTES = 30;

struct Span {
    std::string name;
    uint64_t offset = 0;  // of the local header
    uint64_t compressed = 0;
};

class Reader {
  public:
    explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
        in_.seekg(0, std::ios::end);
        size_ = in_ ? static_cast<uint64_t>(in_.tellg()) : 0;
    }
    uint64_t size() const { return size_; }
    bool read(uint64_t at, void* out, size_t n) {
        if (at > size_ || n > size_ - at) return false;
        in_.seekg(static_cast<std::streamoff>(at));
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<bool>(in_);
    }

  private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

// The entries' spans and where the central directory starts; nullopt when
// the file is no ZIP archive this reader can follow (libzip then decides).
struct Directory {
    std::vector<Span> spans;
    uint64_t start = 0;
};
std::optional<Directory> read_directory(Reader& r) {
    // The end record is in the last 64 KiB and 22 bytes (its comment is at
    // most 65,535 bytes); the last signature found wins, as libzip takes it.
    const uint64_t tail_len = std::min<uint64_t>(r.size(), EOCD_BYTES + 0xFFFF);
    std::vector<unsigned char> tail(tail_len);
    if (tail_len < EOCD_BYTES || !r.read(r.size() - tail_len, tail.data(), tail.size())) return std::nullopt;
    size_t eocd = tail_len - EOCD_BYTES + 1;
    while (eocd-- > 0)
        if (le(&tail[eocd], 4) == EOCD_SIG) break;
    if (eocd == static_cast<size_t>(-1)) return std::nullopt;
    uint64_t count = le(&tail[eocd + 10], 2);
    Directory d;
    d.start = le(&tail[eocd + 16], 4);
    if (count == 0xFFFF || d.start == 0xFFFFFFFF) {
        const uint64_t eocd_at = r.size() - tail_len + eocd;
        std::array<unsigned char, 20> loc{};
        std::array<unsigned char, 56> z64{};
        if (eocd_at < loc.size() || !r.read(eocd_at - loc.size(), loc.data(), loc.size()) ||
            le(loc.data(), 4) != ZIP64_LOCATOR_SIG || !r.read(le(&loc[8], 8), z64.data(), z64.size()) ||
            le(z64.data(), 4) != ZIP64_EOCD_SIG)
            return std::nullopt;
        count = le(&z64[32], 8);
        d.start = le(&z64[48], 8);
    }
    // More entries than the route takes: it refuses the package itself.
    if (count > DOCX_MAX_ENTRIES) return std::nullopt;
    uint64_t at = d.start;
    std::vector<unsigned char> extra;
    for (uint64_t i = 0; i < count; ++i) {
        std::array<unsigned char, CENTRAL_BYTES> h{};
        if (!r.read(at, h.data(), h.size()) || le(h.data(), 4) != CENTRAL_SIG) return std::nullopt;
        Span s;
        s.compressed = le(&h[20], 4);
        uint64_t uncompressed = le(&h[24], 4);
        s.offset = le(&h[42], 4);
        const size_t name_len = le(&h[28], 2), extra_len = le(&h[30], 2), comment_len = le(&h[32], 2);
        s.name.resize(name_len);
        extra.resize(extra_len);
        if (!r.read(at + CENTRAL_BYTES, s.name.data(), name_len) ||
            !r.read(at + CENTRAL_BYTES + name_len, extra.data(), extra_len))
            return std::nullopt;
        // ZIP64: the sizes and offset that do not fit 32 bits are in the
        // extra field 0x0001, in this order, each only when its field is full.
        for (size_t x = 0; x + 4 <= extra_len;) {
            const uint64_t id = le(&extra[x], 2), len = le(&extra[x + 2], 2);
            if (id == 1) {
                size_t f = x + 4;
                const size_t end = std::min<size_t>(x + 4 + len, extra_len);
                for (uint64_t* field : {&uncompressed, &s.compressed, &s.offset})
                    if (*field == 0xFFFFFFFF && f + 8 <= end) {
                        *field = le(&extra[f], 8);
                        f += 8;
                    }
            }
            x += 4 + len;
        }
        d.spans.push_back(std::move(s));
        at += CENTRAL_BYTES + name_len + extra_len + comment_len;
    }
    return d;
}

// Each entry's local header and data must end before the next entry's local
// header (and the central directory) begins.
void check_no_overlap(Reader& r, Directory d) {
    std::stable_sort(d.spans.begin(), d.spans.end(),
              [](const Span& a, const Span& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < d.spans.size(); ++i) {
        const Span& s = d.spans[i];
        // Beyond the file's end: damaged, which libzip reports.
        if (s.offset > r.size() || s.compressed > r.size()) continue;
        std::array<unsigned char, LOCAL_BYTES> h{};
        uint64_t end = s.offset + LOCAL_BYTES + s.compressed;
        if (r.read(s.offset, h.data(), h.size()) && le(h.data(), 4) == LOCAL_SIG)
            end += le(&h[26], 2) + le(&h[28], 2);
        const bool next_inside = i + 1 < d.spans.size() && d.spans[i + 1].offset < end;
        if (next_inside)
            throw DocumentError("the DOCX package is not a sound ZIP archive: its entries " + s.name +
                                " and " + d.spans[i + 1].name +
                                " overlap (one compressed part under several names, a ZIP bomb)");
        if (end > d.start)
            throw DocumentError("the DOCX package is not a sound ZIP archive: its entry " + s.name +
                                " runs into the central directory");
    }
}

}  // namespace

void check_docx_budget(const std::string& path, const DocumentLimits& limits) {
    {
        Reader r(path);
        if (std::optional<Directory> d = read_directory(r)) check_no_overlap(r, std::move(*d));
    }
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
    if (!archive) return;
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    uint64_t declared = 0, declared_xml = 0;
    struct Part {
        zip_uint64_t index;
        std::string name;
        std::optional<uint64_t> size;
        bool xml;
    };
    std::vector<Part> parts;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        declared += size;
        if (declared > limits.docx_max_bytes)
            over("its parts inflate to more than " + megabytes(limits.docx_max_bytes), "docx_max_mb");
        const bool xml = (st.valid & ZIP_STAT_NAME) && is_xml_part(st.name);
        if (xml) {
            declared_xml += size;
            if (declared_xml > limits.docx_max_xml_bytes)
                over("its XML parts inflate to more than " + megabytes(limits.docx_max_xml_bytes),
                     "docx_max_xml_mb");
        }
        parts.push_back({st.index, (st.valid & ZIP_STAT_NAME) ? st.name : "?",
                         (st.valid & ZIP_STAT_SIZE) ? std::optional<uint64_t>(st.size) : std::nullopt, xml});
        if ((st.valid & ZIP_STAT_COMP_SIZE) && size > RATIO_FROM_BYTES && size / MAX_RATIO > st.comp_size)
            throw DocumentError("the DOCX package is refused as a ZIP bomb: its part " +
                                std::string((st.valid & ZIP_STAT_NAME) ? st.name : "?") +
                                " inflates more than " + std::to_string(MAX_RATIO) + " times over (" +
                                std::to_string(st.comp_size) + " to " + std::to_string(size) + " bytes)");
    }
    // An element starts at every '<' that opens a tag: not an end tag, a
    // declaration, a comment or a processing instruction.
    uint64_t elements = 0, inflated = 0, inflated_xml = 0;
    std::vector<char> chunk(CHUNK_BYTES);
    for (const Part& part : parts) {
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), part.index, 0));
        if (!entry) continue;  // the route reports what it cannot read
        bool after_lt = false;
        uint64_t part_bytes = 0;
        // No more than a chunk past what the part declares, and past the
        // budgets, is inflated, whatever the compressed data would give: the
        // route reads a part whole before it can tell that it lied.
        for (zip_int64_t n; (n = zip_fread(entry.get(), chunk.data(), chunk.size())) > 0;) {
            part_bytes += static_cast<uint64_t>(n);
            inflated += static_cast<uint64_t>(n);
            if (part.size && part_bytes > *part.size)
                throw DocumentError("the DOCX package is not a sound ZIP archive: its part " + part.name +
                                    " inflates to more than the " + std::to_string(*part.size) +
                                    " bytes it declares");
            if (inflated > limits.docx_max_bytes)
                over("its parts inflate to more than " + megabytes(limits.docx_max_bytes), "docx_max_mb");
            if (!part.xml) continue;
            inflated_xml += static_cast<uint64_t>(n);
            if (inflated_xml > limits.docx_max_xml_bytes)
                over("its XML parts inflate to more than " + megabytes(limits.docx_max_xml_bytes),
                     "docx_max_xml_mb");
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
