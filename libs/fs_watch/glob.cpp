/*
 * Translates glob patterns into RE2 expressions and matches paths against many of them in one
 * pass. The parser turns a pattern into tokens, to_regex() writes these out as an expression, and
 * glob_to_regex() compiles that once as a check. GlobSet::build() collects the good ones in a set
 * that must be compiled before it can match. `*` and `?` also match a slash here, so `*.tmp`
 * covers /L/x.tmp.
 */
#include "libs/fs_watch/glob.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <optional>

namespace vellora::fs_watch {

namespace {

enum class Tok { Lit, Any, Star, RecPrefix, RecSuffix, RecMiddle, Class, Alt };

// Alternatives are token lists of their own, which makes the result a tree; the parser keeps it to
// one level of groups.
struct Token {
    Tok kind;
    std::string text;                        // Lit: one character (UTF-8); Class: the regex class
    std::vector<std::vector<Token>> alts;    // Alt
};

void append_literal(std::string& re, std::string_view ch) {
    re += RE2::QuoteMeta(re2::StringPiece(ch.data(), ch.size()));
}

// One UTF-8 character starting at s[i].
size_t char_len(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length: 0xC3 starts a character of 2 bytes. A stray or cut-off byte
    // counts as 1, so the scan moves on and stays inside the text.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    return i + n <= s.size() ? n : 1;
}

void class_char(std::string& out, std::string_view ch) {
    // These characters have a meaning inside a regex class and are escaped to stand for
    // themselves.
    if (ch.size() == 1 && (ch[0] == '\\' || ch[0] == ']' || ch[0] == '[' || ch[0] == '^' || ch[0] == '-'))
        out += '\\';
    out += ch;
}

// Good for one parse() call. `stack_` holds one token list outside a group and a second one
// inside; `alts_` gathers the finished alternatives. `prev_` tells parse_star() what came just
// before the stars.
class Parser {
public:
    explicit Parser(std::string_view p) : p_(p) {}

    Result<std::vector<Token>, std::string> parse() {
        stack_.emplace_back();
        while (i_ < p_.size()) {
            char c = p_[i_];
            if (c == '?') {
                ++i_;
                push({Tok::Any, {}, {}});
            } else if (c == '*') {
                parse_star();
            } else if (c == '[') {
                auto r = parse_class();
                if (!r.ok()) return err(std::move(r).error());
            } else if (c == '{') {
                // With nesting refused, one `alts_` is enough for the whole parse.
                if (stack_.size() > 1) return err(error("nested alternate groups are not allowed"));
                ++i_;
                prev_ = '{';
                alts_.clear();
                stack_.emplace_back();
            } else if (c == '}' && stack_.size() > 1) {
                ++i_;
                prev_ = '}';
                // For `{a,b}`, the comma has already stored [a]; this stores [b], and both go into
                // one Alt token in the outer list.
                alts_.push_back(std::move(stack_.back()));
                stack_.pop_back();
                push({Tok::Alt, {}, std::move(alts_)});
                alts_.clear();
            } else if (c == ',' && stack_.size() > 1) {
                ++i_;
                prev_ = ',';
                alts_.push_back(std::move(stack_.back()));
                stack_.back().clear();
            } else {
                size_t n = char_len(p_, i_);
                push({Tok::Lit, std::string(p_.substr(i_, n)), {}});
                prev_ = c;
                i_ += n;
            }
        }
        if (stack_.size() > 1) return err(error("unclosed alternate group; missing '}'"));
        return std::move(stack_.back());
    }

private:
    std::string error(std::string_view what) const {
        return "error parsing glob '" + std::string(p_) + "': " + std::string(what);
    }
    void push(Token t) {
        // Literals set `prev_` after their push, so a '/' there means that the last token in the
        // list is that slash.
        if (t.kind != Tok::Lit) prev_ = 0;
        stack_.back().push_back(std::move(t));
    }
    std::optional<char> peek() const { return i_ < p_.size() ? std::optional<char>(p_[i_]) : std::nullopt; }

    // `**` is special only as a whole component; elsewhere it is two stars.
    void parse_star() {
        char prev = prev_;
        ++i_;
        if (peek() != '*') {
            push({Tok::Star, {}, {}});
            return;
        }
        ++i_;
        auto& toks = stack_.back();
        auto two_stars = [&] {
            push({Tok::Star, {}, {}});
            push({Tok::Star, {}, {}});
        };
        if (toks.empty() && (stack_.size() == 1 || prev == '{' || prev == ',')) {
            // At the start of a pattern or alternative, `**` must be followed by a slash or the
            // end to be recursive; `**a` is just two stars.
            if (peek() && *peek() != '/' && !(stack_.size() > 1 && (*peek() == ',' || *peek() == '}'))) {
                two_stars();
            } else {
                if (peek() == '/') ++i_;
                push({Tok::RecPrefix, {}, {}});
            }
            return;
        }
        if (prev != '/') {
            two_stars();
            return;
        }
        bool suffix;
        if (!peek() || (stack_.size() > 1 && (*peek() == ',' || *peek() == '}'))) {
            suffix = true;
        } else if (*peek() == '/') {
            ++i_;
            suffix = false;
        } else {
            two_stars();
            return;
        }
        toks.pop_back();  // the '/' before the stars belongs to the recursive token
        push({suffix ? Tok::RecSuffix : Tok::RecMiddle, {}, {}});
    }

    Result<void, std::string> parse_class() {
        size_t start = i_;
        ++i_;
        bool negated = false;
        if (i_ < p_.size() && (p_[i_] == '!' || p_[i_] == '^')) {
            negated = true;
            ++i_;
        }
        std::string body;
        // A `]` in first place is an ordinary member, so `[]a]` matches `]` or `a`.
        bool first = true;
        std::string last;  // the previous single character, for ranges
        while (true) {
            if (i_ >= p_.size()) {
                i_ = start;
                return err(error("unclosed character class; missing ']'"));
            }
            char c = p_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            size_t n = char_len(p_, i_);
            std::string ch(p_.substr(i_, n));
            i_ += n;
            // A '-' makes a range only between two characters; in `[a-]` it stands for itself. The
            // lower end is already in `body`, so just the '-' and the upper end are added.
            if (ch == "-" && !first && !last.empty() && i_ < p_.size() && p_[i_] != ']') {
                size_t m = char_len(p_, i_);
                std::string hi(p_.substr(i_, m));
                i_ += m;
                // Comparing bytes gives the same order as comparing code points in UTF-8; `[z-a]`
                // is refused here.
                if (hi < last) return err(error("invalid range " + last + "-" + hi));
                body += '-';
                class_char(body, hi);
                // A range's upper end cannot start another one: in `[a-c-e]` the second '-' is
                // literal.
                last.clear();
            } else {
                class_char(body, ch);
                last = ch;
            }
            first = false;
        }
        push({Tok::Class, std::string(negated ? "[^" : "[") + body + "]", {}});
        return {};
    }

    std::string_view p_;
    size_t i_ = 0;
    char prev_ = 0;
    std::vector<std::vector<Token>> stack_;
    std::vector<std::vector<Token>> alts_;
};

void to_regex(const std::vector<Token>& toks, std::string& re) {
    // A lone `**` matches everything. The general prefix form below would accept just an empty
    // text or one ending in a slash.
    if (toks.size() == 1 && toks[0].kind == Tok::RecPrefix) {
        re += "(?s:.*)";
        return;
    }
    for (const auto& t : toks) {
        switch (t.kind) {
            case Tok::Lit: append_literal(re, t.text); break;
            case Tok::Any: re += "(?s:.)"; break;
            case Tok::Star: re += "(?s:.*)"; break;
            case Tok::RecPrefix: re += "(?s:/?|.*/)"; break;
            case Tok::RecSuffix: re += "(?s:/.*)"; break;
            case Tok::RecMiddle: re += "(?s:/|/.*/)"; break;
            case Tok::Class: re += t.text; break;
            case Tok::Alt: {
                // The brackets keep '|' inside the group: `{a,b}c` becomes `(?:a|b)c`.
                re += "(?:";
                for (size_t i = 0; i < t.alts.size(); ++i) {
                    if (i) re += '|';
                    to_regex(t.alts[i], re);
                }
                re += ")";
                break;
            }
        }
    }
}

RE2::Options options() {
    RE2::Options o;
    // A bad pattern is reported through the returned text, so RE2 need not log it as well.
    o.set_log_errors(false);
    o.set_max_mem(8 << 20);
    return o;
}

}  // namespace

Result<std::string, std::string> glob_to_regex(std::string_view pattern) {
    VL_TRY_ASSIGN(auto toks, Parser(pattern).parse());
    std::string re;
    to_regex(toks, re);
    // Catches what the parser lets through but RE2 refuses. The returned text has no anchors; the
    // set adds them.
    RE2 check(re, options());
    if (!check.ok()) return err("error parsing glob '" + std::string(pattern) + "': " + check.error());
    return re;
}

struct GlobSet::Built {
    // Anchored at both ends, so a pattern has to match the whole candidate and not a part of it.
    RE2::Set set{options(), RE2::ANCHOR_BOTH};
};

// These are defaulted here because Built is a complete type at this point.
GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

// A bad pattern does not fail the build: `*.tmp` with `[a` gives a set of one and an entry in
// `skipped`, if the caller passed a list, with the reason.
Result<GlobSet, std::string> GlobSet::build(const std::vector<std::string>& patterns,
                                            std::vector<std::pair<std::string, std::string>>* skipped) {
    GlobSet out;
    auto built = std::make_unique<Built>();
    int added = 0;
    for (const auto& p : patterns) {
        auto re = glob_to_regex(p);
        std::string why;
        if (re.ok() && built->set.Add(*re, &why) >= 0) {
            ++added;
            continue;
        }
        if (skipped) skipped->emplace_back(p, re.ok() ? why : re.error());
    }
    // With no usable pattern `built_` stays null, which makes empty() true and lets is_match()
    // refuse each candidate.
    if (added == 0) return out;
    if (!built->set.Compile()) return err(std::string("the pattern set is too large to compile"));
    out.built_ = std::move(built);
    return out;
}

bool GlobSet::is_match(std::string_view candidate) const {
    // Passing nullptr asks whether any pattern matches, not which ones.
    return built_ && built_->set.Match(re2::StringPiece(candidate.data(), candidate.size()), nullptr);
}

bool GlobSet::empty() const { return !built_; }

}  // namespace vellora::fs_watch
