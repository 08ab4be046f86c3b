#include "packed_json.h"

#include <cstdint>
#include <utility>

namespace mireval {

namespace {

using json = nlohmann::ordered_json;

// Depth-first, in the order of the value's own iteration, which is the
// order CBOR writes and reads it; so a walk of the unpacked value meets the
// same integers in the same order.
void note_signed_ints(const json& v, std::vector<bool>& out) {
    switch (v.type()) {
        case json::value_t::number_integer:
            if (v.get<std::int64_t>() >= 0) out.push_back(true);
            return;
        case json::value_t::number_unsigned:
            out.push_back(false);
            return;
        case json::value_t::array:
        case json::value_t::object:
            for (const json& item : v) note_signed_ints(item, out);
            return;
        default:
            return;
    }
}

void restore_signed_ints(json& v, const std::vector<bool>& flags, size_t& next) {
    switch (v.type()) {
        case json::value_t::number_unsigned:
            if (next < flags.size() && flags[next])
                v = static_cast<std::int64_t>(v.get<std::uint64_t>());
            ++next;
            return;
        case json::value_t::array:
        case json::value_t::object:
            for (json& item : v) restore_signed_ints(item, flags, next);
            return;
        default:
            return;
    }
}

// CBOR's head of an array of `n` items (major type 4), as the encoder
// writes it: the count in the head byte up to 23, else in the 1, 2, 4 or 8
// big-endian bytes that follow.
void append_array_head(std::vector<std::uint8_t>& out, std::uint64_t n) {
    if (n <= 23) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
        return;
    }
    int bytes = 8;
    std::uint8_t head = 0x9b;
    if (n <= 0xff) {
        bytes = 1;
        head = 0x98;
    } else if (n <= 0xffff) {
        bytes = 2;
        head = 0x99;
    } else if (n <= 0xffffffffULL) {
        bytes = 4;
        head = 0x9a;
    }
    out.push_back(head);
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

}  // namespace

PackedJson PackedJson::pack(json& value) {
    PackedJson packed;
    note_signed_ints(value, packed.signed_ints_);
    if (!value.is_array()) {
        packed.bytes_ = json::to_cbor(value);
        packed.bytes_.shrink_to_fit();
        json().swap(value);
        return packed;
    }
    // An array (the findings) is packed item by item into one block of its
    // final size, measured first, and each item's tree is freed as soon as
    // it is packed: the tree and all of its bytes are never held together,
    // nor the bytes twice while a growing buffer is moved.
    std::vector<std::uint8_t> scratch;
    append_array_head(scratch, value.size());
    size_t total = scratch.size();
    for (const json& item : value) {
        scratch.clear();
        json::to_cbor(item, scratch);
        total += scratch.size();
    }
    std::vector<std::uint8_t>().swap(scratch);
    packed.bytes_.reserve(total);
    append_array_head(packed.bytes_, value.size());
    for (json& item : value) {
        json::to_cbor(item, packed.bytes_);
        json().swap(item);
    }
    json().swap(value);
    return packed;
}

json PackedJson::unpack() const {
    json value = json::from_cbor(bytes_);
    size_t next = 0;
    restore_signed_ints(value, signed_ints_, next);
    return value;
}

}  // namespace mireval
