// A JSON value held compactly while it is not needed: packed into CBOR bytes
// in memory (never a file: reports hold the very data being masked) and
// unpacked later into a value equal to the original in every respect -- the
// same text from dump(), the same key order, and the same number types.
// CBOR alone reads a non-negative signed integer back as an unsigned one;
// which of them were signed is kept beside the bytes, a bit each.
//
// The bytes are deflated in blocks of items (an array's items are packed a
// block at a time, and unpacked a block at a time), so that a long
// document's findings take a fraction of their CBOR size and neither packing
// nor unpacking holds all of the CBOR at once.
//
// The PDF route holds a report's hits and review list packed while pages are
// rendered: as trees they take several times the memory of their bytes, and a
// long document's findings would otherwise sit beside every page image.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace mireval {

class PackedJson {
public:
    PackedJson() = default;
    // Takes `value` and leaves null in its place, freeing its tree.
    static PackedJson pack(nlohmann::ordered_json& value);
    // The value that was packed; the packed bytes stay.
    nlohmann::ordered_json unpack() const;
    // The packed bytes held.
    size_t byte_size() const;

private:
    // A CBOR value deflated: an array of some of the items, or the whole
    // value when it is not an array.
    struct Block {
        std::vector<std::uint8_t> deflated;
        size_t cbor_size = 0;
    };
    bool array_ = false;
    size_t items_ = 0;  // of an array
    std::vector<Block> blocks_;
    // One bit per integer that CBOR reads back unsigned, in document order:
    // true when it was a signed integer.
    std::vector<bool> signed_ints_;
};

}  // namespace mireval
