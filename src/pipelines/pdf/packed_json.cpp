#include "packed_json.h"

#include <cstdint>
#include <utility>

#include "deflated.h"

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

// Items are gathered until their CBOR reaches this size, then deflated
// together: large enough for deflate to find the keys repeated from item to
// item, small enough that the scratch space does not matter.
constexpr size_t BLOCK_CBOR_BYTES = 128 * 1024;

}  // namespace

size_t PackedJson::byte_size() const {
    size_t total = 0;
    for (const Block& b : blocks_) total += b.deflated.size();
    return total;
}

PackedJson PackedJson::pack(json& value) {
    PackedJson packed;
    note_signed_ints(value, packed.signed_ints_);
    if (!value.is_array()) {
        const std::vector<std::uint8_t> cbor = json::to_cbor(value);
        packed.blocks_.push_back(Block{deflate_bytes(cbor.data(), cbor.size()), cbor.size()});
        json().swap(value);
        return packed;
    }
    packed.array_ = true;
    packed.items_ = value.size();
    // Each item's tree is freed as soon as it is in a block.
    std::vector<std::uint8_t> items, block;
    size_t count = 0;
    const auto flush = [&] {
        block.clear();
        append_array_head(block, count);
        block.insert(block.end(), items.begin(), items.end());
        packed.blocks_.push_back(Block{deflate_bytes(block.data(), block.size()), block.size()});
        items.clear();
        count = 0;
    };
    for (json& item : value) {
        json::to_cbor(item, items);
        json().swap(item);
        ++count;
        if (items.size() >= BLOCK_CBOR_BYTES) flush();
    }
    if (count > 0) flush();
    packed.blocks_.shrink_to_fit();
    json().swap(value);
    return packed;
}

json PackedJson::unpack() const {
    json value;
    std::vector<std::uint8_t> cbor;
    if (!array_) {
        if (!blocks_.empty()) {
            cbor.resize(blocks_.front().cbor_size);
            inflate_bytes(blocks_.front().deflated, cbor.data(), cbor.size());
            value = json::from_cbor(cbor);
        }
    } else {
        value = json::array();
        auto& items = value.get_ref<json::array_t&>();
        items.reserve(items_);
        for (const Block& b : blocks_) {
            cbor.resize(b.cbor_size);
            inflate_bytes(b.deflated, cbor.data(), cbor.size());
            json part = json::from_cbor(cbor);
            for (json& item : part) items.push_back(std::move(item));
        }
    }
    size_t next = 0;
    restore_signed_ints(value, signed_ints_, next);
    return value;
}

}  // namespace mireval
