#include "libs/paths/paths.h"

#include "platform/file_system.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "libs/paths/components.h"
#include "libs/paths/validate.h"

namespace vellora::paths {

Result<AbsPath, PathError> AbsPath::try_from_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!is_absolute(text)) return err(PathError{PathErrorKind::UseRelForAbs, text});
    VL_TRY(validate::validate_path(text));
    return AbsPath(text);
}

Result<AbsPathBuf, PathError> AbsPathBuf::try_from_path_buf(std::filesystem::path path) {
    std::string text = std::move(path).native();
    if (!is_absolute(text)) return err(PathError{PathErrorKind::UseRelForAbs, std::move(text)});
    VL_TRY(validate::validate_path(text));
    return AbsPathBuf(std::move(text));
}

std::optional<AbsPath> AbsPath::parent() const {
    auto comps = components(text_);
    if (comps.size() <= 1) return std::nullopt;  // only the root
    const Component& before = comps[comps.size() - 2];
    if (before.kind == ComponentKind::Root) return AbsPath(text_.substr(0, 1));
    return AbsPath(text_.substr(0, before.offset + before.text.size()));
}

std::optional<std::string_view> AbsPath::file_name() const {
    auto comps = components(text_);
    if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
    return comps.back().text;
}

Result<std::string_view, PathError> AbsPath::strip_prefix(std::string_view base) const {
    auto mine = components(text_);
    auto theirs = components(base);
    if (theirs.size() > mine.size()) return err(PathError{PathErrorKind::StripPrefixError, {}});
    for (size_t i = 0; i < theirs.size(); ++i) {
        if (mine[i].kind != theirs[i].kind || mine[i].text != theirs[i].text)
            return err(PathError{PathErrorKind::StripPrefixError, {}});
    }
    if (theirs.size() == mine.size()) return std::string_view();
    return text_.substr(mine[theirs.size()].offset);
}


bool AbsPath::exists(platform::FileSystem& files) const { return files.stat(std::string(text_)).ok(); }

bool AbsPath::is_dir(platform::FileSystem& files) const {
    auto st = files.stat(std::string(text_));
    return st.ok() && st->is_dir();
}

std::string AbsPath::debug() const { return "AbsPath(" + quote_path(text_) + ")"; }
std::string AbsPathBuf::debug() const { return "AbsPathBuf(" + quote_path(text_) + ")"; }

bool operator==(AbsPath a, AbsPath b) {
    if (a.text_ == b.text_) return true;
    auto x = components(a.text_);
    auto y = components(b.text_);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (x[i].kind != y[i].kind || x[i].text != y[i].text) return false;
    return true;
}

std::ostream& operator<<(std::ostream& os, AbsPath p) { return os << p.as_str(); }
std::ostream& operator<<(std::ostream& os, const AbsPathBuf& p) { return os << p.as_str(); }

std::filesystem::path empty_path() { return {}; }

void sanitize_char(char32_t c, std::string& out) {
    char32_t safe = c;
    switch (c) {
        case U'"': safe = 0xFF02; break;
        case U'*': safe = 0xFF0A; break;
        case U'/': safe = 0xFF0F; break;
        case U':': safe = 0xFF1A; break;
        case U'<': safe = 0x3008; break;
        case U'>': safe = 0x3009; break;
        case U'?': safe = 0xFF1F; break;
        case U'\\': safe = 0xFF3C; break;
        case U'|': safe = 0xFF5C; break;
        default:
            if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) safe = 0xFF0C;
    }
    utf8::append(out, safe);
}

}  // namespace vellora::paths
