#include "packed_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace mireval {
namespace {

using json = nlohmann::ordered_json;

// Equal as values is not enough: 3 and 3u compare equal, so the types are
// compared node by node as well.
void expect_same_types(const json& a, const json& b, const std::string& where) {
    ASSERT_EQ(a.type(), b.type()) << "at " << where;
    if (a.is_object()) {
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
            ASSERT_EQ(ia.key(), ib.key()) << "key order at " << where;
            expect_same_types(ia.value(), ib.value(), where + "/" + ia.key());
        }
    } else if (a.is_array()) {
        for (size_t i = 0; i < a.size(); ++i)
            expect_same_types(a[i], b[i], where + "/" + std::to_string(i));
    }
}

// A report's findings as the PDF route holds them: keys in an order that is
// not sorted, signed and unsigned integers of every size and sign, floats
// that fit a float and ones that need a double, Japanese text, nesting.
json sample_hits() {
    json hits = json::array();
    for (int i = 0; i < 3; ++i) {
        json hit = json::object();
        hit["start"] = static_cast<std::int64_t>(i * 7);           // signed, non-negative
        hit["end"] = static_cast<std::uint64_t>(i * 7 + 5);        // unsigned
        hit["entity_type"] = "PERSON";
        hit["original"] = "山田太郎";
        hit["score"] = 0.85;                                       // needs a double
        hit["half"] = 0.5;                                         // fits a float
        hit["whole"] = 3.0;                                        // a float with no fraction
        hit["negative"] = static_cast<std::int64_t>(-i - 1);
        hit["page_idx"] = i;                                       // int
        hit["review_flag"] = i % 2 == 0;
        hit["ocr_confidence"] = nullptr;
        hit["spans"] = json::array({json::array({0, 4u}), json::array({-2, 1.25})});
        hits.push_back(std::move(hit));
    }
    json edge = json::object();
    edge["zulu"] = std::numeric_limits<std::int64_t>::max();
    edge["alpha"] = std::numeric_limits<std::uint64_t>::max();
    edge["min"] = std::numeric_limits<std::int64_t>::min();
    edge["zero_signed"] = static_cast<std::int64_t>(0);
    edge["zero_unsigned"] = static_cast<std::uint64_t>(0);
    edge["tiny"] = 1e-300;
    edge["huge"] = 1.5e300;
    edge["neg_zero"] = -0.0;
    edge["empty_object"] = json::object();
    edge["empty_array"] = json::array();
    edge["empty_text"] = "";
    hits.push_back(std::move(edge));
    return hits;
}

TEST(PackedJsonTest, UnpacksToTheSameValueTextAndTypes) {
    const json original = sample_hits();
    json held = original;
    const PackedJson packed = PackedJson::pack(held);
    EXPECT_TRUE(held.is_null());
    EXPECT_GT(packed.byte_size(), 0u);
    const json back = packed.unpack();
    EXPECT_EQ(back, original);
    EXPECT_EQ(back.dump(), original.dump());
    EXPECT_EQ(back.dump(2), original.dump(2));
    expect_same_types(back, original, "");
    // The bytes stay: a second unpack gives the same again.
    EXPECT_EQ(packed.unpack().dump(), original.dump());
}

TEST(PackedJsonTest, AReportKeepsItsKeyOrderWhenAValueIsAwayAndBack) {
    json report = json::object();
    report["doc_id"] = "contract.pdf";
    report["summary"] = json::object({{"total_hits", 3u}});
    report["hits"] = sample_hits();
    report["review"] = json::array({json::object({{"start", 7}, {"review_flag", true}})});
    report["review_threshold"] = 0.6;
    const std::string before = report.dump();

    PackedJson hits = PackedJson::pack(report["hits"]);
    PackedJson review = PackedJson::pack(report["review"]);
    EXPECT_TRUE(report["hits"].is_null());
    // What is added meanwhile goes after, as it would have.
    report["pdf_stats"] = json::object({{"pages", 2}});
    report["hits"] = hits.unpack();
    report["review"] = review.unpack();

    json expected = json::parse(before);
    expected["pdf_stats"] = json::object({{"pages", 2}});
    EXPECT_EQ(report.dump(), expected.dump());
    expect_same_types(report["hits"], sample_hits(), "hits");
}

TEST(PackedJsonTest, ScalarsAndEmptyValues) {
    const json cases[] = {json(), json(true), json(-5), json(5), json(5u), json(2.5), json("テキスト"),
                          json::array(), json::object()};
    for (const json& c : cases) {
        json held = c;
        const json back = PackedJson::pack(held).unpack();
        EXPECT_EQ(back.dump(), c.dump());
        expect_same_types(back, c, c.dump());
    }
}

// An array is packed item by item behind a head of its own; the count is
// written in 0, 1, 2 or 4 bytes according to its size, each edge tried.
TEST(PackedJsonTest, ArraysOfEverySizeClassUnpackWhole) {
    for (size_t n : {0u, 1u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
        json items = json::array();
        for (size_t i = 0; i < n; ++i) items.push_back(i % 3 == 0 ? json(static_cast<int>(i)) : json(i));
        json held = items;
        const json back = PackedJson::pack(held).unpack();
        ASSERT_EQ(back.size(), n);
        EXPECT_EQ(back.dump(), items.dump()) << n << " items";
        expect_same_types(back, items, std::to_string(n) + " items");
    }
}

// A long document's findings fill many blocks: every item comes back in its
// place whatever block it was packed in, and the repeated keys and values of
// findings deflate to a fraction of their CBOR.
TEST(PackedJsonTest, FindingsOverManyBlocksComeBackInOrderAndTakeLessThanTheirCbor) {
    json hits = json::array();
    for (int i = 0; i < 20000; ++i) {
        json hit = json::object();
        hit["start"] = static_cast<std::int64_t>(i * 11);
        hit["end"] = static_cast<std::uint64_t>(i * 11 + 4);
        hit["entity_type"] = i % 2 ? "PERSON" : "ADDRESS";
        hit["original"] = "山田太郎" + std::to_string(i);
        hit["score"] = 0.5 + (i % 7) / 16.0;
        hit["page_idx"] = i / 40;
        hits.push_back(std::move(hit));
    }
    const size_t cbor_size = json::to_cbor(hits).size();
    ASSERT_GT(cbor_size, 4u * 128 * 1024);  // several blocks
    json held = hits;
    const PackedJson packed = PackedJson::pack(held);
    EXPECT_TRUE(held.is_null());
    EXPECT_LT(packed.byte_size() * 3, cbor_size);
    const json back = packed.unpack();
    ASSERT_EQ(back.size(), hits.size());
    EXPECT_EQ(back.dump(), hits.dump());
    expect_same_types(back, hits, "hits");
}

}  // namespace
}  // namespace mireval
