// Tag and group names every path refuses, each with the text its refusal
// holds: blank ones, and ones holding a line feed or a NUL.
#pragma once

#include <string>
#include <vector>

namespace vellora::test_support {

struct UnfitTagName {
    std::string name, text;
};

inline std::vector<UnfitTagName> unfit_tag_names() {
    using namespace std::string_literals;
    return {{"", "标签名不为空"},
            {"   ", "标签名不为空"},
            {"\u3000\t", "标签名不为空"},
            {"a\nb", "标签名不合法：a\\nb"},
            {"\0hidden"s, "标签名不合法：\\u{0}hidden"}};
}

}  // namespace vellora::test_support
