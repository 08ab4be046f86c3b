#include "layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/utf.h"

namespace mireval {
namespace {

constexpr double PAGE_W = 595.0, PAGE_H = 842.0;

bool wide(char32_t c) { return c >= 0x2E80; }

// A horizontal line of glyphs whose boxes are as a Japanese font gives them:
// full-width letters one size wide, Latin letters and digits half, boxes 1.3
// sizes high. A blank in `text` is a real blank (half a size); with
// `autospace`, a quarter size is left between full-width and other letters,
// as word processors do.
void hline(std::vector<CharPos>& out, const std::string& text, double x, double top,
           double size = 10.0, bool autospace = false) {
    const std::u32string s = from_utf8(text);
    char32_t prev = 0;
    for (char32_t c : s) {
        if (c == U' ') {
            x += 0.5 * size;
            prev = 0;
            continue;
        }
        if (autospace && prev && wide(prev) != wide(c)) x += 0.25 * size;
        const double w = wide(c) ? size : 0.5 * size;
        CharPos cp;
        cp.ch = c;
        cp.x0 = x;
        cp.x1 = x + w;
        cp.y1 = top;
        cp.y0 = top - 1.3 * size;
        out.push_back(cp);
        x += w;
        prev = c;
    }
}

// A vertical line: glyphs one size square stacked downwards from `top`.
void vline(std::vector<CharPos>& out, const std::string& text, double x, double top,
           double size = 10.0) {
    for (char32_t c : from_utf8(text)) {
        CharPos cp;
        cp.ch = c;
        cp.x0 = x;
        cp.x1 = x + size;
        cp.y1 = top;
        cp.y0 = top - size;
        out.push_back(cp);
        top -= size;
    }
}

PageGlyphs page_of(std::vector<CharPos> glyphs, int index = 0) {
    PageGlyphs p;
    p.page_idx = index;
    p.width = PAGE_W;
    p.height = PAGE_H;
    for (CharPos& c : glyphs) c.page_idx = index;
    p.glyphs = std::move(glyphs);
    return p;
}

std::string read(const PageGlyphs& page) { return to_utf8(layout_document({page}).text.full_text); }

TEST(Layout, ReadsLinesAsAPersonDoes) {
    struct Case {
        std::string name;
        std::vector<CharPos> glyphs;
        std::string expected;
    };
    std::vector<Case> cases;
    {
        // Spacing between scripts is not a blank; real blanks stay.
        std::vector<CharPos> g;
        hline(g, "契約期間：2025年4月1日から", 72, 800, 10, true);
        hline(g, "案件No: PRJ-778", 72, 780, 10, true);
        hline(g, "住所：東京都千代田区丸の内一丁目1番1号 架空ビル 12階", 72, 760, 10, true);
        cases.push_back({"autospace", g,
                         "契約期間：2025年4月1日から\n案件No: PRJ-778\n"
                         "住所：東京都千代田区丸の内一丁目1番1号 架空ビル 12階\n\n"});
    }
    {
        // A paragraph wrapped at the right margin reads as one line; a short
        // line, a line ending a sentence and a line after it stay apart.
        std::vector<CharPos> g;
        hline(g, "甲は乙に委託する。所在地は東京都千代田区丸の内一丁目架空ビ", 72, 800);
        hline(g, "ル3階とし、連絡先は架空物産株式会社の担当者とする。", 72, 786);
        hline(g, "次の者を立会人とする。連絡先は株式会社架空商事である。以下", 72, 766);
        hline(g, "略。", 72, 752);
        hline(g, "担当：山田太郎", 72, 732);
        cases.push_back({"soft wraps", g,
                         "甲は乙に委託する。所在地は東京都千代田区丸の内一丁目架空ビル3階とし、"
                         "連絡先は架空物産株式会社の担当者とする。\n"
                         "次の者を立会人とする。連絡先は株式会社架空商事である。以下略。\n"
                         "担当：山田太郎\n\n"});
    }
    {
        // Two columns of lines on the same baselines, a title across both;
        // the last line of the left column is cut at the column's edge.
        std::vector<CharPos> g;
        hline(g, "業務委託契約書", 250, 820, 14);
        hline(g, "連絡先は架空物産株式会社大阪支店営業部の", 60, 780 - 16.0 * 3);
        hline(g, "担当者とする。", 60, 780 - 16.0 * 4);
        hline(g, "連絡窓口は乙の本社総務部とし、", 330, 780 - 16.0 * 3);
        hline(g, "平日に限る。", 330, 780 - 16.0 * 4);
        const char* left[] = {"甲の担当：山田太郎", "電話：03-1234-5678", "住所：東京都港区"};
        const char* right[] = {"乙の担当：鈴木一郎", "電話：06-9876-5432", "住所：大阪府大阪市"};
        for (int i = 0; i < 3; ++i) {
            hline(g, left[i], 60, 780 - 16.0 * i);
            hline(g, right[i], 330, 780 - 16.0 * i);
        }
        cases.push_back(
            {"two columns", g,
             "業務委託契約書\n甲の担当：山田太郎\n電話：03-1234-5678\n住所：東京都港区\n"
             "連絡先は架空物産株式会社大阪支店営業部の担当者とする。\n"
             "乙の担当：鈴木一郎\n電話：06-9876-5432\n住所：大阪府大阪市\n"
             "連絡窓口は乙の本社総務部とし、\n平日に限る。\n\n"});
    }
    for (double pitch : {14.0, 18.0, 24.0}) {
        // A report writer's 12-point lines whose glyph boxes are taller
        // than the line pitch: the Latin font's boxes twice the size, the
        // Japanese ones 2.4 times. The spacing between the label and the
        // e-mail address is read as a blank, which keeps the address whole.
        std::vector<CharPos> g;
        const char* lines[] = {"メール：hanako@example.jp", "住所：東京都千代田区丸の内1-1-1",
                               "電話：03-1234-5678"};
        double top = 800;
        for (const char* l : lines) {
            const size_t first = g.size();
            hline(g, l, 72, top, 12, true);
            for (size_t i = first; i < g.size(); ++i) {
                const double baseline = top - 0.88 * 12;
                const bool latin = !wide(g[i].ch);
                g[i].y0 = baseline - (latin ? 0.5 : 0.6) * 12;
                g[i].y1 = baseline + (latin ? 1.5 : 1.8) * 12;
            }
            top -= pitch;
        }
        cases.push_back({"tall boxes, lines " + std::to_string(static_cast<int>(pitch)) + " apart",
                         g,
                         "メール： hanako@example.jp\n住所：東京都千代田区丸の内1-1-1\n"
                         "電話：03-1234-5678\n\n"});
    }
    {
        // Vertical columns set solid (1.15 ems apart, closer than the glyphs
        // of a horizontal line would be to the next line).
        std::vector<CharPos> g;
        vline(g, "担当：山田太郎", 500, 800);
        vline(g, "連絡先は架空物産株式会社とする。", 488.5, 800);
        vline(g, "甲乙", 477, 800);
        cases.push_back({"vertical set solid", g,
                         "担当：山田太郎\n連絡先は架空物産株式会社とする。\n甲乙\n\n"});
    }
    {
        // A comma raised to the top right of its cell, beside the glyph
        // before it: poppler takes the two for one word and splits the
        // word's box between them.
        std::vector<CharPos> g;
        vline(g, "とい", 500, 800);
        CharPos u, comma;
        u.ch = U'う';
        comma.ch = U'、';
        u.x0 = 500, u.x1 = 506, comma.x0 = 506, comma.x1 = 516;
        u.y0 = comma.y0 = 765, u.y1 = comma.y1 = 780;
        g.push_back(u);
        g.push_back(comma);
        vline(g, "契約者", 500, 760);
        vline(g, "以上。", 488.5, 800);
        cases.push_back(
            {"vertical, a raised comma split from its glyph", g, "という、契約者\n以上。\n\n"});
    }
    for (double pitch : {24.0, 11.5}) {
        // A seal mark alone in a column of a vertical page, the columns
        // spaced or set solid.
        std::vector<CharPos> g;
        vline(g, "甲乙記名押印の上各一通を保有する。", 500, 800);
        vline(g, "印", 500 - pitch, 800);
        vline(g, "令和七年三月十五日", 500 - 2 * pitch, 800);
        vline(g, "印", 500 - 3 * pitch, 800);
        cases.push_back({"vertical, lone seal marks, columns " + std::to_string(pitch) + " apart",
                         g, "甲乙記名押印の上各一通を保有する。\n印\n令和七年三月十五日\n印\n\n"});
    }
    {
        // A table of short labels and values is read row by row.
        std::vector<CharPos> g;
        const char* labels[] = {"氏名", "電話", "住所", "担当"};
        const char* values[] = {"山田太郎", "03-1234-5678", "東京都港区芝公園四丁目2番8号",
                                "鈴木一郎"};
        for (int i = 0; i < 4; ++i) {
            hline(g, labels[i], 72, 780 - 20.0 * i);
            hline(g, values[i], 160, 780 - 20.0 * i);
        }
        cases.push_back({"table", g,
                         "氏名 山田太郎\n電話 03-1234-5678\n住所 東京都港区芝公園四丁目2番8号\n"
                         "担当 鈴木一郎\n\n"});
    }
    {
        // Vertical lines: top to bottom, the lines right to left; a column
        // that runs to the bottom of its block continues in the next one.
        std::vector<CharPos> g;
        vline(g, "担当︓山田太郎", 500, 800);
        vline(g, "連絡先は架空物産株式", 484, 800);
        vline(g, "会社とする。", 468, 800);
        vline(g, "甲乙は本書を二通作成す", 452, 800);
        vline(g, "る。", 436, 800);
        vline(g, "⻑谷川一郎", 420, 800);
        cases.push_back({"vertical", g,
                         "担当：山田太郎\n連絡先は架空物産株式会社とする。\n"
                         "甲乙は本書を二通作成する。\n長谷川一郎\n\n"});
    }
    {
        // A seal mark alone under a line is not a vertical line.
        std::vector<CharPos> g;
        hline(g, "代表取締役 山田太郎", 72, 800);
        hline(g, "印", 72, 788.4);
        cases.push_back({"lone glyph", g, "代表取締役 山田太郎\n印\n\n"});
    }
    for (const Case& c : cases) EXPECT_EQ(read(page_of(c.glyphs)), c.expected) << c.name;
}

TEST(Layout, MapsEveryCharacterBackToItsGlyph) {
    std::vector<CharPos> g;
    vline(g, "株式会社", 500, 800);
    hline(g, "2025 年 4 月", 72, 700, 10, true);
    hline(g, "担当：山田太郎", 320, 700);
    const PageGlyphs page = page_of(g, 3);
    const LayoutResult r = layout_document({page});
    ASSERT_EQ(r.text.chars.size(), r.text.full_text.size());
    ASSERT_EQ(r.source.size(), r.text.full_text.size());
    std::vector<int> used(g.size(), 0);
    for (size_t i = 0; i < r.source.size(); ++i) {
        const CharPos& c = r.text.chars[i];
        EXPECT_EQ(c.page_idx, 3);
        EXPECT_EQ(c.ch, r.text.full_text[i]);
        if (r.source[i] < 0) {
            EXPECT_FALSE(c.is_positioned()) << i;
            continue;
        }
        const CharPos& src = g[static_cast<size_t>(r.source[i])];
        ++used[static_cast<size_t>(r.source[i])];
        EXPECT_EQ(c.ch, fold_shown_char(src.ch));
        EXPECT_EQ(std::vector<double>({c.x0, c.y0, c.x1, c.y1}),
                  std::vector<double>({src.x0, src.y0, src.x1, src.y1}));
    }
    EXPECT_TRUE(std::all_of(used.begin(), used.end(), [](int n) { return n == 1; }));
    EXPECT_EQ(r.text.page_sizes, (std::vector<std::pair<double, double>>{{PAGE_W, PAGE_H}}));
}

TEST(Layout, PagesWithoutGlyphsAndUnplacedText) {
    PageGlyphs scan = page_of({}, 0);
    PageGlyphs broken = page_of({}, 1);
    broken.unplaced_text = U"担当：山田太郎";
    std::vector<CharPos> g;
    hline(g, "甲", 72, 800);
    PageGlyphs text = page_of(g, 2);
    const LayoutResult r = layout_document({scan, broken, text});
    EXPECT_EQ(r.text.full_text, U"\n担当：山田太郎\n\n甲\n\n");
    EXPECT_EQ(r.text.page_sizes.size(), 3u);
    const auto positioned = std::count_if(r.text.chars.begin(), r.text.chars.end(),
                                          [](const CharPos& c) { return c.is_positioned(); });
    EXPECT_EQ(positioned, 1);
    EXPECT_EQ(r.text.chars[1].page_idx, 1);
    EXPECT_EQ(r.text.chars.back().page_idx, 2);
    EXPECT_TRUE(layout_document({}).text.full_text.empty());
}

TEST(Layout, FoldsWhatAGlyphShows) {
    const std::pair<char32_t, char32_t> cases[] = {
        {U'︓', U'：'}, {U'︒', U'。'}, {U'︑', U'、'}, {U'︐', U'，'}, {U'︙', U'…'},
        {U'﹁', U'「'}, {U'﹂', U'」'}, {U'︵', U'（'}, {U'︶', U'）'}, {U'⻑', U'長'},
        {U'⻄', U'西'}, {U'⻘', U'青'}, {U'⻝', U'食'}, {U'⽥', U'田'}, {U'⼭', U'山'},
        {U'山', U'山'}, {U'A', U'A'},   {U'：', U'：'},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(fold_shown_char(in), out) << to_utf8(std::u32string(1, in));
}

}  // namespace
}  // namespace mireval
