// Shell-style ignore patterns compiled into one set. A pattern is turned into
// a regular expression for a linear-time engine, so no pattern a user types
// can make a match slow. Rules: case-sensitive; `*` and `?` cross '/';
// `**` as a whole component spans any number of components; [..], [!..] and
// {a,b}; a backslash is an ordinary character. A pattern matches the whole
// candidate.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellora::fs_watch {

// The regular expression of one pattern, or the reason it does not compile.
Result<std::string, std::string> glob_to_regex(std::string_view pattern);

class GlobSet {
public:
    GlobSet();  // matches nothing
    ~GlobSet();
    GlobSet(GlobSet&&) noexcept;
    GlobSet& operator=(GlobSet&&) noexcept;

    struct Built;
    // Patterns that do not compile are reported in `skipped` (pattern, reason)
    // and left out. A set that cannot be built as a whole gives its reason.
    static Result<GlobSet, std::string> build(const std::vector<std::string>& patterns,
                                              std::vector<std::pair<std::string, std::string>>* skipped);

    bool is_match(std::string_view candidate) const;
    bool empty() const;

private:
    std::unique_ptr<Built> built_;
};

}  // namespace vellora::fs_watch
