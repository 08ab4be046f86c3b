#include "dict_matcher.h"

#include "errors.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unordered_map>

#include "text/utf.h"

namespace mireval {

namespace {

constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();

// Characters that the ASCII word boundaries refuse next to a term: the class
// [A-Za-z0-9_], ASCII only, so kanji, kana and punctuation never block a match.
bool is_ascii_word(char32_t c) {
    return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') ||
           c == U'_';
}

// One standard dictionary file and the pattern it becomes.
struct StandardDict {
    const char* file;
    const char* name;
    const char* entity_type;
    double score;
    bool use_boundaries;
    const char* description;
};

const StandardDict STANDARD_DICTS[] = {
    {"custom_companies.txt", "DICT_CUSTOM_COMPANY", "COMPANY", 0.995, true,
     "ユーザ辞書 custom_companies.txt に登録された会社名一致。ASCII境界 "
     "(?<![A-Za-z0-9_])/(?![A-Za-z0-9_]) で英数字内の部分一致のみを抑制 "
     "(日本語前後文脈ではそのまま検出)。"},
    {"custom_keywords.txt", "DICT_CUSTOM_KEYWORD", "KEYWORD", 0.99, false,
     "ユーザ辞書 custom_keywords.txt に登録された任意キーワード一致。境界条件なし "
     "(部分一致を許容)。"},
};

constexpr std::u32string_view BOUNDARY_BEFORE = U"(?<![A-Za-z0-9_])";
constexpr std::u32string_view BOUNDARY_AFTER = U"(?![A-Za-z0-9_])";

// A term and its escaped form, in the order the alternation lists them. The
// order is by escaped length so that the pattern text and the trie agree on
// which term comes first; a term that begins another is always shorter once
// escaped, so at any position the longest matching term wins.
struct OrderedTerm {
    const std::u32string* term;
    std::u32string escaped;
};

std::vector<OrderedTerm> alternation_order(const std::vector<std::u32string>& terms) {
    std::vector<OrderedTerm> out;
    out.reserve(terms.size());
    for (const auto& t : terms) out.push_back({&t, regex_escape(t)});
    std::stable_sort(out.begin(), out.end(), [](const OrderedTerm& a, const OrderedTerm& b) {
        return a.escaped.size() > b.escaped.size();
    });
    return out;
}

std::u32string join_alternation(const std::vector<OrderedTerm>& ordered, bool use_boundaries) {
    size_t size = 2 + (use_boundaries ? BOUNDARY_BEFORE.size() + BOUNDARY_AFTER.size() : 0);
    for (const auto& o : ordered) size += o.escaped.size() + 1;
    std::u32string out;
    out.reserve(size);
    if (use_boundaries) out += BOUNDARY_BEFORE;
    out += U'(';
    for (size_t i = 0; i < ordered.size(); ++i) {
        if (i) out += U'|';
        out += ordered[i].escaped;
    }
    out += U')';
    if (use_boundaries) out += BOUNDARY_AFTER;
    return out;
}

// Splits one LF-terminated line further at lone CRs, so that files written
// with CR LF or with old Mac line ends read the same as LF files.
template <class F>
void for_each_cr_piece(std::u32string_view line, F&& fn) {
    size_t start = 0;
    while (true) {
        size_t cr = line.find(U'\r', start);
        if (cr == std::u32string_view::npos) {
            fn(line.substr(start));
            return;
        }
        fn(line.substr(start, cr - start));
        start = cr + 1;
    }
}

// A trie of terms stored in compressed rows: the children of node n are
// labels/targets[first_child[n] .. first_child[n + 1]), sorted by label. The
// root has thousands of children in a large dictionary and is consulted at
// every text position, so its BMP children also sit in a direct table.
struct TermTrie {
    std::vector<uint32_t> first_child;
    std::vector<char32_t> labels;
    std::vector<uint32_t> targets;
    std::vector<uint32_t> root_bmp;
    std::vector<uint32_t> end_node;  // the node where term t ends (0 for an empty term)

    explicit TermTrie(const std::vector<std::u32string>& terms) {
        struct Edge {
            uint32_t parent;
            char32_t label;
            uint32_t child;
        };
        std::vector<Edge> edges;
        std::unordered_map<uint64_t, uint32_t> index;
        uint32_t nodes = 1;
        end_node.reserve(terms.size());
        for (const auto& term : terms) {
            uint32_t node = 0;
            for (char32_t c : term) {
                const uint64_t key = (uint64_t{node} << 32) | uint64_t{c};
                auto [it, inserted] = index.try_emplace(key, nodes);
                if (inserted) {
                    edges.push_back({node, c, it->second});
                    ++nodes;
                }
                node = it->second;
            }
            end_node.push_back(node);
        }
        index.clear();

        std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
            return a.parent != b.parent ? a.parent < b.parent : a.label < b.label;
        });
        first_child.assign(size_t{nodes} + 1, 0);
        labels.reserve(edges.size());
        targets.reserve(edges.size());
        for (const Edge& e : edges) {
            ++first_child[e.parent + 1];
            labels.push_back(e.label);
            targets.push_back(e.child);
        }
        for (size_t n = 0; n < nodes; ++n) first_child[n + 1] += first_child[n];

        root_bmp.assign(0x10000, NONE);
        for (uint32_t i = first_child[0]; i < first_child[1]; ++i) {
            if (labels[i] < 0x10000) root_bmp[labels[i]] = targets[i];
        }
    }

    size_t nodes() const { return first_child.size() - 1; }

    uint32_t child(uint32_t node, char32_t c) const {
        if (node == 0 && c < root_bmp.size()) return root_bmp[c];
        const char32_t* lo = labels.data() + first_child[node];
        const char32_t* hi = labels.data() + first_child[node + 1];
        if (hi - lo <= 8) {
            for (const char32_t* p = lo; p != hi; ++p) {
                if (*p == c) return targets[p - labels.data()];
            }
            return NONE;
        }
        const char32_t* p = std::lower_bound(lo, hi, c);
        return (p != hi && *p == c) ? targets[p - labels.data()] : NONE;
    }
};

}  // namespace

struct DictMatcher::Impl {
    bool use_boundaries = false;
    TermTrie trie;
    // Lowest alternation index of the terms that end at a node (NONE if none):
    // a repeated term can only ever win with its first occurrence.
    std::vector<uint32_t> best;

    Impl(const std::vector<std::u32string>& terms, bool boundaries)
        : use_boundaries(boundaries), trie(terms), best(trie.nodes(), NONE) {
        for (size_t t = 0; t < terms.size(); ++t)
            best[trie.end_node[t]] = std::min(best[trie.end_node[t]], static_cast<uint32_t>(t));
    }

    bool end_ok(std::u32string_view text, size_t end) const {
        return !use_boundaries || end == text.size() || !is_ascii_word(text[end]);
    }
};

DictMatcher::DictMatcher(std::vector<std::u32string> terms, bool use_boundaries)
    : impl_(std::make_unique<Impl>(terms, use_boundaries)) {}

DictMatcher::~DictMatcher() = default;

std::vector<Span> DictMatcher::find_all(std::u32string_view text) const {
    const Impl& m = *impl_;
    std::vector<Span> out;
    const size_t n = text.size();
    size_t pos = 0;
    // After an empty match the next search starts at the same place but may
    // not end there again, as in Regex::find_all.
    bool refuse_empty = false;
    while (pos <= n) {
        if (m.use_boundaries && pos > 0 && is_ascii_word(text[pos - 1])) {
            ++pos;
            refuse_empty = false;
            continue;
        }
        uint32_t winner = NONE;
        size_t winner_end = pos;
        if (m.best[0] != NONE && !refuse_empty && m.end_ok(text, pos)) winner = m.best[0];
        uint32_t node = 0;
        for (size_t i = pos; i < n;) {
            node = m.trie.child(node, text[i]);
            if (node == NONE) break;
            ++i;
            if (m.best[node] < winner && m.end_ok(text, i)) {
                winner = m.best[node];
                winner_end = i;
            }
        }
        if (winner == NONE) {
            ++pos;
            refuse_empty = false;
            continue;
        }
        out.push_back({pos, winner_end});
        refuse_empty = winner_end == pos;
        pos = winner_end;
    }
    return out;
}

// The trie with Aho-Corasick links: fail[n] is the node of the longest proper
// suffix of n's text that is also in the trie, out[n] the nearest node on
// that chain (n excluded) where a term ends. The terms ending at a node are
// a list through first_term/next_term, in the order they were given.
struct TermOccurrences::Impl {
    TermTrie trie;
    std::vector<uint32_t> length;
    std::vector<uint32_t> fail;
    std::vector<uint32_t> out;
    std::vector<uint32_t> first_term;
    std::vector<uint32_t> next_term;

    explicit Impl(const std::vector<std::u32string>& terms)
        : trie(terms),
          fail(trie.nodes(), 0),
          out(trie.nodes(), NONE),
          first_term(trie.nodes(), NONE),
          next_term(terms.size(), NONE) {
        length.reserve(terms.size());
        for (const auto& t : terms) length.push_back(static_cast<uint32_t>(t.size()));
        for (size_t t = terms.size(); t-- > 0;) {
            // An empty term occurs everywhere and is of no use to a caller
            // that wants the texts; it is never reported.
            if (terms[t].empty()) continue;
            const uint32_t node = trie.end_node[t];
            next_term[t] = first_term[node];
            first_term[node] = static_cast<uint32_t>(t);
        }
        // Breadth first, so that a node's suffix link is known before its
        // children's are computed.
        std::vector<uint32_t> queue;
        queue.reserve(trie.nodes());
        for (uint32_t i = trie.first_child[0]; i < trie.first_child[1]; ++i) queue.push_back(trie.targets[i]);
        for (size_t q = 0; q < queue.size(); ++q) {
            const uint32_t node = queue[q];
            for (uint32_t i = trie.first_child[node]; i < trie.first_child[node + 1]; ++i) {
                const char32_t c = trie.labels[i];
                const uint32_t kid = trie.targets[i];
                uint32_t f = fail[node];
                uint32_t next = trie.child(f, c);
                while (next == NONE && f != 0) {
                    f = fail[f];
                    next = trie.child(f, c);
                }
                fail[kid] = next == NONE ? 0 : next;
                out[kid] = first_term[fail[kid]] != NONE ? fail[kid] : out[fail[kid]];
                queue.push_back(kid);
            }
        }
    }
};

TermOccurrences::TermOccurrences(const std::vector<std::u32string>& terms)
    : impl_(std::make_unique<Impl>(terms)) {}

TermOccurrences::~TermOccurrences() = default;

std::vector<TermOccurrences::Occurrence> TermOccurrences::find_all(std::u32string_view text) const {
    const Impl& m = *impl_;
    std::vector<Occurrence> found;
    uint32_t node = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        uint32_t next = m.trie.child(node, c);
        while (next == NONE && node != 0) {
            node = m.fail[node];
            next = m.trie.child(node, c);
        }
        node = next == NONE ? 0 : next;
        for (uint32_t at = m.first_term[node] != NONE ? node : m.out[node]; at != NONE; at = m.out[at]) {
            for (uint32_t t = m.first_term[at]; t != NONE; t = m.next_term[t])
                found.push_back({i + 1 - m.length[t], t});
        }
    }
    return found;
}

std::vector<std::u32string> _load_terms(const std::string& path, size_t limit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec) || ec) return {};

    std::vector<std::u32string> terms;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return {};
        std::string raw;
        bool first_line = true;
        while (terms.size() < limit && std::getline(in, raw)) {
            std::u32string line = from_utf8(raw);
            // Editors on Windows may save a byte-order mark; left in place it
            // would become part of the first term, which then never matches.
            if (first_line && !line.empty() && line.front() == U'\uFEFF') line.erase(0, 1);
            first_line = false;
            for_each_cr_piece(line, [&](std::u32string_view piece) {
                if (terms.size() >= limit) return;
                std::u32string_view term = strip(piece);
                if (term.empty() || term.front() == U'#') return;
                terms.emplace_back(term);
            });
        }
        if (in.bad()) return {};
    } catch (const std::exception&) {
        return {};
    }
    return terms;
}

std::u32string _build_alternation_regex(const std::vector<std::u32string>& terms,
                                        bool use_boundaries) {
    return join_alternation(alternation_order(terms), use_boundaries);
}

std::optional<DictPattern> build_dict_pattern(const std::string& entity_type,
                                              const std::string& dict_path, double score,
                                              const std::string& name, bool use_boundaries,
                                              const std::optional<std::string>& description,
                                              size_t limit, const LogFn& log_fn) {
    std::vector<std::u32string> terms = _load_terms(dict_path, limit);
    if (terms.empty()) {
        log_line(log_fn, "dict_matcher: no terms in " + dict_path);
        return std::nullopt;
    }

    DictPattern p;
    try {
        std::vector<OrderedTerm> ordered = alternation_order(terms);
        p.regex = join_alternation(ordered, use_boundaries);
        std::vector<std::u32string> in_order;
        in_order.reserve(ordered.size());
        for (const auto& o : ordered) in_order.push_back(*o.term);
        p.matcher = std::make_shared<const DictMatcher>(std::move(in_order), use_boundaries);
    } catch (const std::exception& e) {
        log_line(log_fn, "dict_matcher: regex build failed for " + dict_path + ": " + e.what());
        return std::nullopt;
    }

    p.name = name;
    p.entity_type = entity_type;
    p.score = score;
    p.term_count = terms.size();
    if (description) {
        p.description = *description;
    } else {
        p.description = "ユーザ辞書 " + std::filesystem::path(dict_path).filename().string() +
                        " の " + entity_type + " 候補一致 (" + std::to_string(terms.size()) +
                        " 語)";
    }
    return p;
}

std::vector<DictPattern> build_dict_patterns(const std::string& dict_dir, const LogFn& log_fn) {
    std::vector<DictPattern> out;
    if (dict_dir.empty()) return out;
    for (const StandardDict& d : STANDARD_DICTS) {
        const std::string path = (std::filesystem::path(dict_dir) / d.file).string();
        // One term past the limit is read so that a cut is never silent: the
        // terms beyond it would stay in clear.
        auto p = build_dict_pattern(d.entity_type, path, d.score, d.name, d.use_boundaries,
                                    std::string(d.description), DICT_TERM_LIMIT + 1, log_fn);
        if (p && p->term_count > DICT_TERM_LIMIT)
            throw Error("user dictionary " + path + " holds more than " +
                        std::to_string(DICT_TERM_LIMIT) +
                        " terms, the most one dictionary may hold; remove terms so that none stays "
                        "in clear");
        if (p) out.push_back(std::move(*p));
    }
    return out;
}

}  // namespace mireval
