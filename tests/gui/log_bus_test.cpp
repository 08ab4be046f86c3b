/*
 * Checks a log bus that stamps lines with the time, holds them up to a capacity and hands them
 * over on drain. Each case owns its bus, emits into it and then judges what drain returns, because
 * draining also empties the bus and a second call finds nothing. When the bus is full, the oldest
 * lines give way.
 */
#include "log_bus.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QtTest>

namespace mireval {

class LogBusTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void stamps_each_line_with_local_time() {
        LogBus bus;
        bus.emit("engine ready");
        const auto lines = bus.drain();
        QCOMPARE(lines.size(), size_t(1));
        // regex_match has to cover the whole line, so nothing may follow the text, not even a line
        // break.
        QVERIFY2(std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] engine ready)")),
                 lines[0].c_str());
    }

    void full_bus_keeps_the_newest_lines_in_order() {
        QFETCH(int, capacity);
        QFETCH(int, emitted);
        LogBus bus(static_cast<size_t>(capacity));
        for (int i = 1; i <= emitted; ++i) bus.emit(std::string("line ").append(std::to_string(i)));
        const auto lines = bus.drain();
        const int kept = std::min(capacity, emitted);
        QCOMPARE(static_cast<int>(lines.size()), kept);
        for (int k = 0; k < kept; ++k) {
            const std::string expected = std::string("] line ").append(std::to_string(emitted - kept + 1 + k));
            QVERIFY2(lines[k].size() > expected.size() &&
                         lines[k].compare(lines[k].size() - expected.size(), expected.size(),
                                          expected) == 0,
                     lines[k].c_str());
        }
    }
    void full_bus_keeps_the_newest_lines_in_order_data() {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("emitted");
        QTest::newRow("501 into 500") << 500 << 501;
        QTest::newRow("exactly full") << 500 << 500;
        QTest::newRow("below capacity") << 500 << 3;
        QTest::newRow("tiny bus") << 2 << 7;
    }

    void draining_an_empty_bus_yields_nothing() {
        LogBus bus;
        QVERIFY(bus.drain().empty());
    }

    void second_drain_is_empty() {
        LogBus bus;
        bus.emit("a");
        bus.emit("b");
        QCOMPARE(bus.drain().size(), size_t(2));
        QVERIFY(bus.drain().empty());
    }

    void clear_empties_the_bus() {
        LogBus bus;
        for (int i = 0; i < 10; ++i) bus.emit("x");
        bus.clear();
        QVERIFY(bus.drain().empty());
        bus.emit("after");
        QCOMPARE(bus.drain().size(), size_t(1));
    }

    // Four threads with 1000 lines each stay well below 10000, so a missing line means a race and
    // not eviction. Order between threads is left open.
    void many_threads_emit_without_losing_lines_below_capacity() {
        LogBus bus(10000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&bus, t] {
                for (int i = 0; i < 1000; ++i) bus.emit(std::string("t").append(std::to_string(t)));
            });
        for (auto& th : threads) th.join();
        QCOMPARE(bus.drain().size(), size_t(4000));
    }
};

}  // namespace mireval

QTEST_GUILESS_MAIN(mireval::LogBusTest)
#include "log_bus_test.moc"
