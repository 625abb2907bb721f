/*
 * Splits, numbers, shortens and escapes paths as plain text, then validates the result. split_last
 * and name_parts do the cutting for the other functions and return views, so the string passed in
 * must outlive them. A repair runs through escape_invalid_impl: it tries the path as it stands,
 * picks a repair by the kind of refusal, moves the outcome to a free name and validates again.
 * resolve_conflict adds the rename on disk, where the free name may be taken by then, so
 * rename_aside can end at a later number.
 */
#include "vellora_core/fs/path.h"

#include <cerrno>
#include <limits>

#include "base/log.h"
#include "base/utf8.h"
#include "libs/paths/components.h"
#include "libs/paths/validate.h"
#include "vellora_core/util/name.h"

namespace vellora::core::fs::path {
namespace {

constexpr std::string_view kPathTarget = "vellora_core::fs::path";

using paths::Component;
using paths::ComponentKind;

Error path_path_error(const paths::PathError& e) { return Error::wrap(ErrorKind::Path, e.message(), e.debug()); }

// Both members view the path given to split_last. `name` is absent when the last component is the
// root or "..", which cannot be numbered or cut.
struct Split {
    std::string_view parent;  // "" for a bare name, "/" below the root
    std::optional<std::string_view> name;
};

Split split_last(std::string_view path) {
    auto comps = paths::components(path);
    if (comps.empty()) return {};
    const Component& last = comps.back();
    Split s;
    if (last.kind == ComponentKind::Normal) s.name = last.text;
    if (comps.size() >= 2) {
        const Component& before = comps[comps.size() - 2];
        // The parent ends where the component before the last one ends: "/lib/a.png" gives "/lib".
        // Below the root the slash itself is the parent, so "/a.png" gives "/".
        s.parent = before.kind == ComponentKind::Root ? path.substr(0, 1)
                                                      : path.substr(0, before.offset + before.text.size());
    }
    return s;
}

// An absent extension differs from an empty one: "abc" has none, "a." has an empty one, and its
// dot must come back when the name is rebuilt.
struct Parts {
    std::string_view stem;
    std::optional<std::string_view> ext;
};

Parts name_parts(std::string_view name) {
    size_t dot = name.rfind('.');
    // ".." needs its own test because its last dot is at index 1 and would otherwise split it into
    // "." and an empty extension.
    if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::filesystem::path join(std::string_view parent, std::string_view name) {
    // An empty parent leaves the name relative; adding a slash here would turn a bare name into
    // one below the root.
    if (parent.empty()) return std::filesystem::path(std::string(name));
    std::string s(parent);
    if (s.back() != '/') s += '/';
    s += name;
    return std::filesystem::path(std::move(s));
}

// Renames without replacing whatever may have appeared at `to` since it was
// found free; on a clash the next free name is taken.
Result<std::filesystem::path, Error> rename_aside(platform::FileSystem& files, const std::filesystem::path& from,
                                                  std::filesystem::path to) {
    // The bound ends the loop when other writers keep taking the names. Only file_exists calls for
    // another number; other errors return at once.
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto moved = files.rename_noreplace(from, to);
        if (moved.ok()) return to;
        if (moved.error() != std::errc::file_exists) return err(Error::from_io(moved.error()));
        // The numbering goes on from the name that clashed: after "a-(1).png" comes "a-(2).png".
        to = available_path(files, to);
    }
    return err(Error::from_io(std::make_error_code(std::errc::file_exists)));
}

}  // namespace

std::optional<std::string_view> final_name(std::string_view path) { return split_last(path).name; }

std::optional<std::string_view> extension(std::string_view path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    return name_parts(*name).ext;
}

std::optional<std::string_view> stem(std::string_view path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    return name_parts(*name).stem;
}

std::filesystem::path parent_path(const std::filesystem::path& path) {
    return std::filesystem::path(std::string(split_last(path.native()).parent));
}

std::string file_name_lossy(const std::filesystem::path& path) {
    auto name = final_name(path.native());
    return name ? utf8::lossy(*name) : std::string();
}

std::string file_name_lossy_abs(paths::AbsPath path) {
    auto name = path.file_name();
    return name ? utf8::lossy(*name) : std::string();
}

std::filesystem::path available_path(platform::FileSystem& files, std::filesystem::path path) {
    // A dangling link still holds its name, so the link itself is examined.
    while (platform::exists_no_follow(files, path)) {
        Split s = split_last(path.native());
        if (!s.name) return path;  // nothing to number: stop rather than repeat
        Parts parts = name_parts(*s.name);
        const bool ext = parts.ext && utf8::is_valid(*parts.ext);
        // The counter must not push the name past what a disk holds in one name.
        std::string next = core::util::name::dedupe_name_within(
            utf8::lossy(parts.stem), ext ? parts.ext->size() + 1 : 0, paths::validate::kMaxNameBytes);
        if (ext) {
            next += '.';
            next += *parts.ext;
        }
        // join builds the new path in full before the assignment releases the text that s.parent
        // views.
        path = join(s.parent, next);
    }
    return path;
}


// Counts characters, not bytes, so the cut does not split one. With a limit of 259, a path of 300
// characters loses 300 - 259 + 10 = 51 from the end of its stem and comes out at 249.
Result<std::filesystem::path, Error> shorten_path(platform::FileSystem& files, const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (!paths::validate::too_long(text, files)) return path;
    auto too_long = [&] { return err(path_path_error(paths::PathError{paths::PathErrorKind::TooLong, text})); };
    Split s = split_last(text);
    if (!s.name || s.parent.empty()) return too_long();
    Parts parts = name_parts(*s.name);
    size_t count = utf8::count_chars(text);
    size_t limit = paths::validate::max_path_len(text, files);
    size_t cut = count - limit + 10;
    size_t stem_chars = utf8::count_chars(parts.stem);
    // At least one character of the stem must remain, else the name would be empty or only an
    // extension.
    if (cut >= stem_chars) return too_long();
    std::string name(utf8::first_chars(parts.stem, stem_chars - cut));
    if (parts.ext) {
        // Set the extension as a file extension is replaced: a dot inside the
        // kept part starts the old extension.
        size_t dot = name.rfind('.');
        // "my.longer" kept from a ".txt" name becomes "my.txt", so the result can be shorter than
        // the cut asked for. A leading dot stays.
        if (dot != std::string::npos && dot != 0) name.resize(dot);
        name += '.';
        name += *parts.ext;
    }
    return join(s.parent, name);
}

namespace {
std::string path_escape_component(std::string_view text) {
    std::string out;
    std::string name = utf8::lossy(text);
    std::string_view rest = name;
    while (!rest.empty()) {
        char32_t ch;
        // The lossy copy is valid UTF-8, so the strict decoder can take each character. Every step
        // must remove at least one byte, or the loop would not end.
        size_t n = utf8::decode_strict(rest, ch);
        paths::sanitize_char(ch, out);
        rest.remove_prefix(n);
    }
    // A look-alike takes up to three bytes where the character took one: the
    // stem gives way, at a character, so that the name still fits one on disk.
    constexpr std::size_t max = paths::validate::kMaxNameBytes;
    if (out.size() <= max) return out;
    Parts parts = name_parts(out);
    // The extension and its dot are kept whole. 200 colons with ".png" grow to 604 bytes; with a
    // maximum of 255 the stem gets 251, which hold 83 look-alikes of three bytes, and the name
    // ends at 253.
    const std::size_t tail = parts.ext ? parts.ext->size() + 1 : 0;
    if (tail >= max) return std::string(utf8::cut(out, max));
    std::string fitted(utf8::cut(parts.stem, max - tail));
    if (parts.ext) {
        fitted += '.';
        fitted += *parts.ext;
    }
    return fitted;
}

// Blanks at either end of a name have no look-alike: they go. A name of
// blanks only is kept as it is (and stays refused).
std::string trim_blanks(std::string name) {
    const auto first = name.find_first_not_of(' ');
    if (first == std::string::npos) return name;
    // " a.png" starts at index 1 and ends at 5, so five characters stay. Blanks inside the name
    // are kept.
    return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::optional<std::filesystem::path> escape_path(const std::filesystem::path& path) {
    std::string out;
    for (const Component& c : paths::components(path.native())) {
        if (!out.empty() && out.back() != '/') out += '/';
        // ".." is copied, not resolved; whether it is accepted is left to the validation that
        // follows the repair.
        if (c.kind != ComponentKind::Normal) {
            out += c.text;
            continue;
        }
        out += path_escape_component(c.text);
    }
    return std::filesystem::path(std::move(out));
}

namespace {

// `name_rule`: the last component is also held to the cross-platform rule of
// names the program gives; a name already on disk keeps what this platform allows.
Result<paths::AbsPathBuf, Error> escape_invalid_impl(platform::FileSystem& files, const std::filesystem::path& path,
                                                     bool name_rule) {
    auto valid = paths::AbsPathBuf::try_from_path_buf(path);
    std::filesystem::path repaired;
    if (valid.ok()) {
        // A valid path returns without a look at the disk, so it may name an existing file.
        // resolve_conflict depends on this: numbering here would rename every good file.
        if (!name_rule) return std::move(valid).value();
        auto name = final_name(path.native());
        if (!name) return std::move(valid).value();
        auto named = paths::validate::validate_name(*name);
        if (named.ok() || named.error().kind != paths::PathErrorKind::NotCrossPlatform) return std::move(valid).value();
        repaired = path.parent_path() / path_escape_component(*name);
        log::info(kPathTarget, "Escape invalid path " + utf8::lossy(path.native()) + " -> " + utf8::lossy(repaired.native()));
    } else {
        const paths::PathError& pe = valid.error();
        switch (pe.kind) {
            case paths::PathErrorKind::TooLong: {
                // A shortened path may still hold a forbidden character. The check at the end then
                // refuses it, as one call makes one kind of repair.
                VL_TRY_ASSIGN(repaired, shorten_path(files, path));
                break;
            }
            case paths::PathErrorKind::NonUtf8:
            case paths::PathErrorKind::NotCrossPlatform: {
                // Only the last component is repaired when the folders above it are valid.
                std::optional<std::filesystem::path> escaped;
                auto name = final_name(pe.path);
                auto parent = std::filesystem::path(pe.path).parent_path();
                if (name && paths::validate::check_components(parent.native()).ok()) {
                    escaped = parent / trim_blanks(path_escape_component(*name));
                } else {
                    escaped = escape_path(std::filesystem::path(pe.path));
                }
                if (!escaped) return err(path_path_error(pe));
                repaired = std::move(*escaped);
                log::info(kPathTarget, "Escape invalid path " + utf8::lossy(pe.path) + " -> " + utf8::lossy(repaired.native()));
                break;
            }
            default:
                return err(path_path_error(pe));
        }
    }
    // Numbering comes before the check, so that the path validated is the path handed out. A name
    // of blanks only gets here unchanged and is refused.
    auto checked = paths::AbsPathBuf::try_from_path_buf(available_path(files, std::move(repaired)));
    if (!checked.ok()) return err(path_path_error(checked.error()));
    return std::move(checked).value();
}

}  // namespace

Result<paths::AbsPathBuf, Error> escape_invalid_path(platform::FileSystem& files, const std::filesystem::path& path) {
    return escape_invalid_impl(files, path, true);
}

Result<paths::AbsPathBuf, Error> resolve_conflict(platform::FileSystem& files, const std::filesystem::path& path) {
    VL_TRY_ASSIGN(paths::AbsPathBuf target, escape_invalid_impl(files, path, false));
    if (target.as_str() == path.native()) return target;
    if (auto same = paths::AbsPath::try_from_path(path); same.ok() && *same == target.as_abs_path()) return target;
    log::info(kPathTarget, "Resolve conflicted path by renaming " + paths::quote_path(path.native()) + " -> " +
                           target.debug());
    VL_TRY_ASSIGN(std::filesystem::path moved, rename_aside(files, path, target.to_path_buf()));
    // After a clash the file lies at a later number than target says, so the path really used is
    // checked and returned.
    if (moved.native() == target.as_str()) return target;
    auto checked = paths::AbsPathBuf::try_from_path_buf(std::move(moved));
    if (!checked.ok()) return err(path_path_error(checked.error()));
    return std::move(checked).value();
}

std::optional<std::string> normalize_name(std::string_view name) {
    std::string_view trimmed = utf8::trim(name);
    auto final = final_name(trimmed);
    if (!final) return std::nullopt;
    Parts parts = name_parts(*final);
    // "  photo .png " is by now "photo .png"; the stem "photo " loses its blank here. Blanks after
    // the extension went with the outer trim, so only its start is trimmed below.
    std::string out(utf8::trim_end(parts.stem));
    if (parts.ext) {
        out += '.';
        out += utf8::trim_start(*parts.ext);
    }
    return out;
}

Result<std::filesystem::path, Error> join_name(const std::filesystem::path& dir, std::string_view name) {
    using paths::PathError;
    using paths::PathErrorKind;
    if (name.empty()) return err(path_path_error(PathError{PathErrorKind::EmptyName, {}}));
    if (name == "." || name == "..") return err(path_path_error(PathError{PathErrorKind::NotCrossPlatform, std::string(name), U'.'}));
    // Names already on disk may hold a backslash, an ordinary character here.
    for (char c : name) {
        // A slash would add components and could lead out of `dir`; a NUL would end the path early
        // in system calls.
        if (c == '/' || c == '\0')
            return err(path_path_error(PathError{PathErrorKind::NotCrossPlatform, std::string(name), static_cast<char32_t>(c)}));
    }
    return join(dir.native(), name);
}

}  // namespace vellora::core::fs::path
