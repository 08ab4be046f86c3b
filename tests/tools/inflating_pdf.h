// A small PDF whose one page content stream inflates to `inflated_mb`
// megabytes of text-drawing operators: the shape of a decompression bomb,
// made at test time so that no such file is kept in the repository.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "assemble_pdf.h"

namespace mireval::fixture {

// Compresses total_bytes of the repeated unit without holding the whole input in memory. The unit
// must not be empty, or the chunk below would never reach its size. The chunk ends on a whole
// unit, so successive rounds join cleanly; only the last may be cut short.
inline std::string deflate_repeated(const std::string& unit, size_t total_bytes) {
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += unit;
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    size_t fed = 0;
    for (;;) {
        const size_t n = std::min(chunk.size(), total_bytes - fed);
        fed += n;
        // Z_FINISH goes with the last piece and makes zlib write the end of the stream. A total of
        // 0 gets here at once and gives a valid empty stream.
        const int flush = fed >= total_bytes ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            // A full buffer means that more output may be waiting, so deflate runs again until it
            // leaves room.
            out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    return out;
}

inline void write_inflating_pdf(const std::filesystem::path& path, size_t inflated_mb) {
    const std::string stream = deflate_repeated(
        "BT /F1 9 Tf 72 720 Td (Yamada Taro 03-1234-5678 yamada@example.com) Tj ET\n",
        inflated_mb << 20);
    // The references count the objects by list position from 1, so the order matters: the font is
    // 4 and the content stream 5. /Length is the compressed size.
    const std::string pdf = assemble_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] "
        "/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + std::to_string(stream.size()) + " /Filter /FlateDecode >>\nstream\n" +
            stream + "\nendstream",
    });
    std::ofstream(path, std::ios::binary) << pdf;
}

}  // namespace mireval::fixture
