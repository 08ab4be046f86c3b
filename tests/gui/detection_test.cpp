/*
 * Checks how the findings of a masking run become the reviewer's list, and how that list turns
 * back into instructions for the engine. JSON payloads are built into Detection lists; lists with
 * their switches, sources and edits then become keep spans and forced masks, replacement text, or
 * a placement over the document text. Inputs are synthetic and made inside each test, so the tests
 * share no state and do not depend on their order. Ranges are half-open: end is one past the last
 * character.
 */
#include "detection.h"

#include <QtTest>

#include "masking_engine.h"
#include "review_state.h"
#include "text/utf.h"

namespace mireval {

namespace {

// The mark id is cut from the span id: substr(5) drops "span_", so "span_000001" gives "m000001";
// an id shorter than five characters would throw. The original is "x" whatever the range, so tests
// that need text and range to agree use det().
json span(const std::string& id, long long start, long long end, const std::string& type) {
    return json{{"span_id", id}, {"mark_id", std::string("m").append(id.substr(5))}, {"entity_type", type},
                {"start", start}, {"end", end},   {"original", "x"},
                {"score", 0.9},   {"reason", "mask:stable_id"}};
}

Detection det(long long start, long long end, const std::string& type, const std::string& original,
              bool enabled = true, const std::string& source = "analyzer") {
    Detection d;
    d.start = start;
    d.end = end;
    d.entity_type = type;
    d.original = original;
    d.enabled = enabled;
    d.source = source;
    return d;
}

std::vector<std::pair<long long, long long>> ranges_of(const json& list) {
    std::vector<std::pair<long long, long long>> out;
    for (const auto& r : list) out.push_back({r["start"].get<long long>(), r["end"].get<long long>()});
    return out;
}

}  // namespace

class DetectionTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void spans_out_of_order_are_numbered_by_start() {
        json payload = {{"spans", json::array({span("span_000001", 40, 45, "PERSON"),
                                               span("span_000002", 3, 8, "COMPANY"),
                                               span("span_000003", 20, 22, "EMAIL"),
                                               span("span_000004", 3, 5, "ID")})},
                        {"review_items", json::array()}};
        const auto d = _build_detections_from_payload(payload);
        QCOMPARE(d.size(), size_t(4));
        // Payload starts 40, 3, 20, 3 become 3, 3, 20, 40. Ids are position plus one after that
        // sort, so span_000002 gets id 1 and span_000001 gets id 4.
        const std::vector<std::pair<long long, std::string>> expected = {
            {3, "span_000002"}, {3, "span_000004"}, {20, "span_000003"}, {40, "span_000001"}};
        for (size_t i = 0; i < d.size(); ++i) {
            QCOMPARE(d[i].id, static_cast<int>(i + 1));
            QCOMPARE(d[i].start, expected[i].first);
            QCOMPARE(d[i].span_id, expected[i].second);  // equal starts keep payload order
        }
    }

    // The link is the span_id inside the review item, not the item's own id: rev_000001 points at
    // span_000002, so the finding scored 0.99 is flagged and the one scored 0.1 is not.
    void review_flag_follows_review_items_not_score() {
        json low = span("span_000001", 0, 2, "PERSON");
        low["score"] = 0.1;
        json high = span("span_000002", 5, 9, "PERSON");
        high["score"] = 0.99;
        json payload = {{"spans", json::array({low, high})},
                        {"review_items", json::array({json{{"id", "rev_000001"},
                                                           {"span_id", "span_000002"}}})}};
        const auto d = _build_detections_from_payload(payload);
        QCOMPARE(d.size(), size_t(2));
        QVERIFY(!d[0].is_review);
        QVERIFY(d[1].is_review);
    }

    void missing_keys_take_their_defaults() {
        // This span covers absent keys and an explicit null page; the next has an empty
        // entity_type, which must end as UNKNOWN too. The payload has no review_items key, and the
        // findings are built nonetheless.
        json s = {{"span_id", "span_000001"}, {"start", 1}, {"end", 4}, {"page_idx", nullptr}};
        json with_page = {{"span_id", "span_000002"}, {"start", 6}, {"end", 7},
                          {"entity_type", ""}, {"page_idx", 2},   {"source", "forced"},
                          {"rule_id", "r"},    {"description", "desc"}};
        const auto d = _build_detections_from_payload(json{{"spans", json::array({s, with_page})}});
        QCOMPARE(d.size(), size_t(2));
        QCOMPARE(d[0].entity_type, std::string("UNKNOWN"));
        QCOMPARE(d[0].original, std::string());
        QCOMPARE(d[0].score, 0.0);
        QCOMPARE(d[0].source, std::string("analyzer"));
        QVERIFY(!d[0].page_idx.has_value());
        QVERIFY(d[0].enabled);
        QVERIFY(!d[0].mask_override.has_value());
        QCOMPARE(d[1].entity_type, std::string("UNKNOWN"));
        QCOMPARE(d[1].page_idx.value_or(-1), 2LL);
        QCOMPARE(d[1].source, std::string("forced"));
        QCOMPARE(d[1].rule_id, std::string("r"));
        QCOMPARE(d[1].description, std::string("desc"));
    }

    void empty_or_odd_payloads_give_no_detections() {
        QVERIFY(_build_detections_from_payload(json()).empty());
        QVERIFY(_build_detections_from_payload(json::object()).empty());
        QVERIFY(_build_detections_from_payload(json{{"spans", "nope"}}).empty());
    }

    void overrides_from_the_review_state() {
        QFETCH(bool, enabled);
        QFETCH(QString, source);
        QFETCH(QString, custom);
        QFETCH(int, keeps);
        QFETCH(int, forced);
        QFETCH(QString, reason);

        Detection d;
        d.entity_type = "PERSON";
        d.start = 10;
        d.end = 14;
        d.enabled = enabled;
        d.source = source.toStdString();
        // A null QString means no edit: the optional stays unset, and a forced mask must then
        // carry a null label.
        if (!custom.isNull()) d.mask_override = custom.toStdString();

        const auto o = _collect_runtime_overrides({d});
        QVERIFY(o.once_allowlist.empty());
        QCOMPARE(static_cast<int>(o.keep_spans.size()), keeps);
        QCOMPARE(static_cast<int>(o.forced_masks.size()), forced);
        if (keeps) QCOMPARE(o.keep_spans[0], (json{{"start", 10}, {"end", 14}}));
        if (forced) {
            const json& f = o.forced_masks[0];
            QCOMPARE(f["start"].get<long long>(), 10LL);
            QCOMPARE(f["end"].get<long long>(), 14LL);
            QCOMPARE(f["entity_type"].get<std::string>(), std::string("PERSON"));
            QCOMPARE(QString::fromStdString(f["reason"].get<std::string>()), reason);
            if (custom.isNull())
                QVERIFY(f["label"].is_null());
            else
                QCOMPARE(QString::fromStdString(f["label"].get<std::string>()), custom);
        }
    }
    // Switched off outranks the rest: whatever the source or edit, the finding gives one keep span
    // and no forced mask. Among switched-on findings an edit outranks the source, so a forced
    // finding with its own text reports ui_override, not manual_add. The reason is compared only
    // in rows that expect a mask.
    void overrides_from_the_review_state_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("custom");
        QTest::addColumn<int>("keeps");
        QTest::addColumn<int>("forced");
        QTest::addColumn<QString>("reason");
        QTest::newRow("analyzer, on: trusted, nothing") << true << "analyzer" << QString() << 0 << 0 << "";
        QTest::newRow("switched off: keep span") << false << "analyzer" << QString() << 1 << 0 << "";
        QTest::newRow("forced, on: manual add") << true << "forced" << QString() << 0 << 1 << "forced:manual_add";
        QTest::newRow("edited: ui override") << true << "analyzer" << "甲社" << 0 << 1 << "forced:ui_override";
        QTest::newRow("forced and edited") << true << "forced" << "甲社" << 0 << 1 << "forced:ui_override";
        QTest::newRow("forced but off: keep span") << false << "forced" << QString() << 1 << 0 << "";
        QTest::newRow("edited but off: keep span") << false << "analyzer" << "甲社" << 1 << 0 << "";
    }


    // The later mask over part of an earlier unmask keeps its characters
    // masked: keep spans leave out what switched-on findings cover, and a
    // switched-on finding beside a switched-off one is forced.
    void switched_on_findings_win_over_overlapping_keep_spans() {
        // The keep span 10 to 19 loses 10 to 18 to the second finding, which leaves the bracket at
        // 18 to 19; 28 to 34 loses 30 to 34, which leaves 28 to 30. The phone number is on, comes
        // from the analyzer and touches no other finding, so it appears in neither result.
        const std::vector<Detection> list = {
            det(10, 19, "COMPANY", "株式会社架空商事（", false, "forced"),
            det(10, 18, "COMPANY", "株式会社架空商事", true, "forced"),
            det(28, 34, "PERSON", "担当山田太郎", false),
            det(30, 34, "PERSON", "山田太郎"),
            det(50, 55, "PHONE", "03-12"),
        };
        const auto o = _collect_runtime_overrides(list);
        QCOMPARE(ranges_of(o.keep_spans),
                 (std::vector<std::pair<long long, long long>>{{18, 19}, {28, 30}}));
        QCOMPARE(ranges_of(o.forced_masks),
                 (std::vector<std::pair<long long, long long>>{{10, 18}, {30, 34}}));
        // The first mask was a forced finding already; the second is an analyzer finding, forced
        // because it overlaps a switched-off one.
        QCOMPARE(o.forced_masks[0]["reason"].get<std::string>(), std::string("forced:manual_add"));
        QCOMPARE(o.forced_masks[1]["reason"].get<std::string>(), std::string("forced:review"));
    }

    // One replacement rule for the preview and every file.
    void replacement_rule_with_the_engines_replacement() {
        // The checks below change one finding step by step, so their order matters. With no
        // replacement set, the label is built from the entity type.
        Detection d = det(0, 4, "PERSON", "山田太郎");
        QVERIFY(_replacement_for(d, false) == U"[PERSON]");
        d.engine_replacement = "[PERSON_02]";
        QVERIFY(_replacement_for(d, false) == U"[PERSON_02]");
        QVERIFY(_replacement_for(d, true) == U"■■■■");
        QVERIFY(_replacement_for(d, true, 6) == U"■■■■■■");
        d.mask_override = "乙";
        QVERIFY(_replacement_for(d, false) == U"乙");
        // Must be cleared before the next checks: an edit takes precedence over the engine's
        // replacement and would hide what they test.
        d.mask_override.reset();
        // Boxes of a black-box run say nothing about the label.
        d.engine_replacement = "■■■■";
        QVERIFY(_replacement_for(d, false) == U"[PERSON]");
        // The engine left it readable (its replacement is its text): such a
        // finding starts switched off, so one that is switched on is masked.
        d.engine_replacement = "山田太郎";
        QVERIFY(engine_keeps(d));
        QVERIFY(_replacement_for(d, false) == U"[PERSON]");
        QVERIFY(_replacement_for(d, true) == U"■■■■");
        d.source = "forced";
        QVERIFY(!engine_keeps(d));
        // The payload's replacement reaches the detection.
        json s = span("span_000001", 0, 4, "DATE");
        s["replacement"] = "令和6年[DATE]";
        const auto list = _build_detections_from_payload(json{{"spans", json::array({s})}});
        QCOMPARE(list.at(0).engine_replacement.value_or(""), std::string("令和6年[DATE]"));
    }

    // The overrides of a save make the engine render exactly the placement.
    void render_overrides_force_every_masking_placement() {
        const std::u32string text = U"甲：山田太郎、乙：鈴木一郎、甲と乙";
        Detection kept = det(16, 17, "PARTIES", "乙", false);
        kept.engine_replacement = "乙";
        std::vector<Detection> list = {det(2, 6, "PERSON", "山田太郎"),
                                       det(9, 13, "PERSON", "鈴木一郎", false), kept,
                                       det(3, 8, "CUSTOM", "田太郎、乙", true, "forced")};
        list[0].engine_replacement = "[PERSON_01]";
        // The fourth finding, 3 to 8, is on and forced but starts inside the mask at 2 to 6. It
        // gets no placement of its own, so 、乙 at 6 to 8 is unchanged in the result.
        const PlacedText placed = place_findings(text, list, false);
        QVERIFY(placed.masked_text == U"甲：[PERSON_01]、乙：鈴木一郎、甲と乙");
        // Follows the placement, not the switches alone: the analyzer finding at 2 to 6 is forced
        // with its exact label, the overlapped finding yields nothing, and the two switched-off
        // findings become keep spans.
        const auto o = render_overrides(placed, list);
        QCOMPARE(ranges_of(o.forced_masks), (std::vector<std::pair<long long, long long>>{{2, 6}}));
        QCOMPARE(o.forced_masks[0]["label"].get<std::string>(), std::string("[PERSON_01]"));
        QCOMPARE(ranges_of(o.keep_spans),
                 (std::vector<std::pair<long long, long long>>{{9, 13}, {16, 17}}));
        QVERIFY(describe_text_mismatch(placed, placed.masked_text).empty());
        const std::string why = describe_text_mismatch(placed, U"甲：山田太郎、乙：鈴木一郎、甲と乙");
        QVERIFY2(why.find("山田太郎") != std::string::npos, why.c_str());
    }

    void overrides_keep_list_order() {
        std::vector<Detection> list(4);
        for (int i = 0; i < 4; ++i) {
            // Starts run 100, 90, 80, 70 and the ranges are two long, so nothing overlaps. The
            // descending order exposes any sorting: keep spans must come out as 100, 80 and forced
            // masks as 90, 70.
            list[i].start = 100 - i * 10;
            list[i].end = list[i].start + 2;
            list[i].entity_type = "ID";
        }
        list[0].enabled = false;
        list[1].source = "forced";
        list[2].enabled = false;
        list[3].mask_override.emplace(1, 'X');
        const auto o = _collect_runtime_overrides(list);
        QCOMPARE(o.keep_spans.size(), size_t(2));
        QCOMPARE(o.keep_spans[0]["start"].get<long long>(), 100LL);
        QCOMPARE(o.keep_spans[1]["start"].get<long long>(), 80LL);
        QCOMPARE(o.forced_masks.size(), size_t(2));
        QCOMPARE(o.forced_masks[0]["start"].get<long long>(), 90LL);
        QCOMPARE(o.forced_masks[1]["start"].get<long long>(), 70LL);
    }
};

}  // namespace mireval

// A core application without a window system is enough, since the tests build no widgets.
QTEST_GUILESS_MAIN(mireval::DetectionTest)
#include "detection_test.moc"
