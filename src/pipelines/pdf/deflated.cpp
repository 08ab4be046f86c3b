/*
 * Packs a memory block into a zlib stream and unpacks it again; the stream does not carry the
 * original size, so the caller must keep it.
 */
#include "deflated.h"

#include <zlib.h>

#include "errors.h"

namespace mireval {

std::vector<std::uint8_t> deflate_bytes(const void* data, size_t size) {
    // The worst-case size, so one call suffices; the excess is trimmed afterwards.
    uLongf out_size = compressBound(static_cast<uLong>(size));
    std::vector<std::uint8_t> out(out_size);
    if (compress2(out.data(), &out_size, static_cast<const Bytef*>(data), static_cast<uLong>(size),
                  Z_BEST_SPEED) != Z_OK)
        throw Error("deflate failed");
    out.resize(out_size);
    out.shrink_to_fit();
    return out;
}

void inflate_bytes(const std::vector<std::uint8_t>& in, void* out, size_t size) {
    // Holds the capacity going in and the bytes produced coming out.
    uLongf got = static_cast<uLongf>(size);
    if (uncompress(static_cast<Bytef*>(out), &got, in.data(), static_cast<uLong>(in.size())) !=
            Z_OK ||
        got != size)
        throw Error("inflate failed: the held bytes are damaged");
}

}  // namespace mireval
