#include "libs/paths/validate.h"

#include <sys/stat.h>

#include <string>

#include "base/utf8.h"
#include "libs/paths/components.h"

namespace vellora::paths::validate {

namespace {

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A name the program gives a file keeps the cross-platform rule.
bool forbidden(char32_t c) {
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<':
        case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return control(c);
    }
}

PathError not_cross_platform(std::string_view whole, char32_t c) {
    return PathError{PathErrorKind::NotCrossPlatform, std::string(whole), c};
}

// A name already on disk is checked by this platform's rule: Linux allows
// " * : < > ? \ | in names, and renaming such user files would change files
// they own.
bool forbidden_here(char32_t c) { return c == U'/' || control(c); }

// One component; `whole` is what the error reports. `cross_platform`: the
// rule for names the program gives, else the rule for paths on this platform.
Result<void, PathError> check_component(std::string_view comp, std::string_view whole, bool cross_platform) {
    if (!utf8::is_valid(comp)) return err(PathError{PathErrorKind::NonUtf8, std::string(whole)});
    // `.` and `..` would let a joined name leave its folder.
    if (comp == "." || comp == "..") return err(not_cross_platform(whole, U'.'));
    if (!comp.empty() && (comp.front() == ' ' || comp.back() == ' ')) return err(not_cross_platform(whole, U' '));
    while (!comp.empty()) {
        char32_t c;
        size_t n = utf8::decode_strict(comp, c);
        if (cross_platform ? forbidden(c) : forbidden_here(c)) return err(not_cross_platform(whole, c));
        comp.remove_prefix(n);
    }
    return {};
}

bool is_existing_dir(platform::FileSystem& files, std::string_view path) {
    auto st = files.stat(std::string(path));
    return st.ok() && st->is_dir();
}

}  // namespace

Result<void, PathError> check_components(std::string_view path) {
    // Raw segments rather than parsed components, so that an inner `.` is seen.
    for (const Segment& s : segments(path)) VL_TRY(check_component(s.text, path, false));
    return {};
}

size_t max_path_len(std::string_view path, platform::FileSystem& files) {
    return is_existing_dir(files, path) ? kMaxDirPathLen : kMaxPathLen;
}

bool too_long(std::string_view path, platform::FileSystem& files) {
    // Only a length between the two limits needs the look at the disk.
    const size_t n = utf8::count_chars(path);
    if (n <= kMaxDirPathLen) return false;
    if (n > kMaxPathLen) return true;
    return n > max_path_len(path, files);
}

Result<void, PathError> validate_path(std::string_view path) {
    VL_TRY(check_components(path));
    if (!utf8::is_valid(path)) return err(PathError{PathErrorKind::NonUtf8, std::string(path)});
    if (too_long(path)) return err(PathError{PathErrorKind::TooLong, std::string(path)});
    return {};
}

Result<void, PathError> validate_name(std::string_view name) {
    if (!name.empty()) VL_TRY(check_component(name, name, true));
    size_t n = utf8::count_chars(name);
    if (n == 0) return err(PathError{PathErrorKind::EmptyName, {}});
    // Within the characters a name may still take more bytes than a disk here holds.
    if (n > kMaxNameLen || name.size() > kMaxNameBytes) return err(PathError{PathErrorKind::TooLong, std::string(name)});
    return {};
}

bool is_one_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<void, PathError> validate_disk_name(std::string_view name) {
    if (name.empty()) return err(PathError{PathErrorKind::EmptyName, {}});
    if (name.find('/') != std::string_view::npos) return err(not_cross_platform(name, U'/'));
    return check_component(name, name, false);
}

Result<std::string_view, PathError> check_relative(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (is_absolute(text)) return err(PathError{PathErrorKind::UseAbsForRel, text});
    VL_TRY(validate_path(text));
    return std::string_view(text);
}

}  // namespace vellora::paths::validate
