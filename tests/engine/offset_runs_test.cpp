#include "text/offset_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mireval {
namespace {

// An edit of the sequence: append a value, or change the last one.
struct Op {
    bool set_back;
    size_t value;
};

// Applies `ops` to an OffsetRuns and to a plain vector and checks that every
// element, the size and the last element agree after each step.
void expect_same_as_vector(const std::vector<Op>& ops, const std::string& name) {
    OffsetRuns runs;
    std::vector<size_t> plain;
    for (size_t k = 0; k < ops.size(); ++k) {
        if (ops[k].set_back) {
            runs.set_back(ops[k].value);
            plain.back() = ops[k].value;
        } else {
            runs.push_back(ops[k].value);
            plain.push_back(ops[k].value);
        }
        ASSERT_EQ(runs.size(), plain.size()) << name << " step " << k;
        ASSERT_EQ(runs.back(), plain.back()) << name << " step " << k;
        for (size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(runs[i], plain[i]) << name << " step " << k << " element " << i;
    }
}

std::vector<Op> pushes(const std::vector<size_t>& values) {
    std::vector<Op> ops;
    for (size_t v : values) ops.push_back({false, v});
    return ops;
}

TEST(OffsetRuns, ReadsAsTheSequenceWritten) {
    const struct {
        const char* name;
        std::vector<Op> ops;
    } cases[] = {
        {"one element", pushes({7})},
        {"rising by one", pushes({0, 1, 2, 3, 4})},
        {"one source character expanded to three", pushes({4, 4, 4, 5, 6})},
        {"a gap where blanks were folded", pushes({0, 1, 4, 5, 6})},
        {"expansions back to back", pushes({2, 2, 3, 3, 3, 4})},
        {"falling values", pushes({9, 8, 7, 7, 1})},
        {"runs of one", pushes({0, 2, 4, 6})},
        {"a blank run widened at the end",
         {{false, 1}, {false, 2}, {false, 3}, {true, 5}, {false, 6}, {false, 7}}},
        {"widened twice, first element", {{false, 1}, {true, 2}, {true, 3}, {false, 4}}},
        {"widened inside a level run", {{false, 3}, {false, 3}, {false, 3}, {true, 4}, {false, 4}}},
        {"widened, then the run goes on from the new value",
         {{false, 0}, {false, 1}, {true, 3}, {false, 4}, {false, 5}, {true, 9}}},
    };
    for (const auto& c : cases) expect_same_as_vector(c.ops, c.name);
}

TEST(OffsetRuns, RandomEditsMatchAVector) {
    std::mt19937 rng(20270102);
    for (int round = 0; round < 50; ++round) {
        std::vector<Op> ops;
        size_t last = 0;
        for (int k = 0; k < 200; ++k) {
            const unsigned pick = rng() % 10;
            // Mostly the shapes of a character map (+1, same, a jump), now and
            // then a widening of the last element or an arbitrary value.
            if (!ops.empty() && pick == 0) {
                last += 1 + rng() % 3;
                ops.push_back({true, last});
                continue;
            }
            last = pick < 6 ? last + 1 : pick < 8 ? last : pick < 9 ? last + 2 + rng() % 5 : rng() % 50;
            ops.push_back({false, last});
        }
        expect_same_as_vector(ops, "round " + std::to_string(round));
    }
}

TEST(OffsetRuns, RegularStretchesAreOneEntry) {
    OffsetRuns one_to_one;
    for (size_t i = 0; i < 100000; ++i) one_to_one.push_back(i);
    EXPECT_EQ(one_to_one.run_count(), 1u);

    // A blank run folded away every 1,000 characters: one more entry each.
    OffsetRuns with_gaps;
    for (size_t i = 0, at = 0; i < 100000; ++i, ++at) {
        if (i % 1000 == 999) at += 3;
        with_gaps.push_back(at);
    }
    EXPECT_LE(with_gaps.run_count(), 101u);
    EXPECT_EQ(with_gaps[99999], 99999u + 3 * 100);  // the last character follows a gap too
}

}  // namespace
}  // namespace mireval
