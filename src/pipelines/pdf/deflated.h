// Bytes held deflated in memory (zlib at its fastest level), for data that a
// run keeps but does not read for a while. Never written to a file: what is
// held is the very data being masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mireval {

std::vector<std::uint8_t> deflate_bytes(const void* data, size_t size);

// Inflates `in` into the `size` bytes at `out`; throws Error when they do
// not come out at exactly that size.
void inflate_bytes(const std::vector<std::uint8_t>& in, void* out, size_t size);

}  // namespace mireval
