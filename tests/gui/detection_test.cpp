#include "detection.h"

#include <QtTest>

namespace mireval {

namespace {

json span(const std::string& id, long long start, long long end, const std::string& type) {
    return json{{"span_id", id}, {"mark_id", std::string("m").append(id.substr(5))}, {"entity_type", type},
                {"start", start}, {"end", end},   {"original", "x"},
                {"score", 0.9},   {"reason", "mask:stable_id"}};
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
        const std::vector<std::pair<long long, std::string>> expected = {
            {3, "span_000002"}, {3, "span_000004"}, {20, "span_000003"}, {40, "span_000001"}};
        for (size_t i = 0; i < d.size(); ++i) {
            QCOMPARE(d[i].id, static_cast<int>(i + 1));
            QCOMPARE(d[i].start, expected[i].first);
            QCOMPARE(d[i].span_id, expected[i].second);  // equal starts keep payload order
        }
    }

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

    void overrides_keep_list_order() {
        std::vector<Detection> list(4);
        for (int i = 0; i < 4; ++i) {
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

QTEST_GUILESS_MAIN(mireval::DetectionTest)
#include "detection_test.moc"
