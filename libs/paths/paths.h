// Absolute paths that were validated when they were made: AbsPathBuf owns its
// text, AbsPath borrows it. The invariant is checked once, at construction;
// the file system may change under it afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "libs/paths/path_error.h"

namespace vellora::platform {
class FileSystem;
}

namespace vellora::paths {

class AbsPathBuf;

class AbsPath {
public:
    static Result<AbsPath, PathError> try_from_path(const std::filesystem::path& path);

    std::optional<AbsPath> parent() const;
    std::optional<std::string_view> file_name() const;
    // The relative rest below `base`, borrowed from this path.
    Result<std::string_view, PathError> strip_prefix(std::string_view base) const;
    std::filesystem::path to_path_buf() const { return std::filesystem::path(std::string(text_)); }
    std::string_view as_str() const { return text_; }
    // Asked of `files`, the machine's when none is given.
    bool exists(platform::FileSystem& files) const;
    bool is_dir(platform::FileSystem& files) const;
    std::string debug() const;

    friend bool operator==(AbsPath a, AbsPath b);

private:
    friend class AbsPathBuf;
    explicit AbsPath(std::string_view text) : text_(text) {}
    std::string_view text_;
};

class AbsPathBuf {
public:
    static Result<AbsPathBuf, PathError> try_from_path_buf(std::filesystem::path path);

    AbsPath as_abs_path() const { return AbsPath(text_); }
    std::string_view as_str() const { return text_; }
    std::filesystem::path to_path_buf() const { return std::filesystem::path(text_); }
    std::string debug() const;

    friend bool operator==(const AbsPathBuf& a, const AbsPathBuf& b) { return a.as_abs_path() == b.as_abs_path(); }

private:
    explicit AbsPathBuf(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

std::ostream& operator<<(std::ostream& os, AbsPath p);
std::ostream& operator<<(std::ostream& os, const AbsPathBuf& p);

// The relative path of the library root in the folder cache.
std::filesystem::path empty_path();

// Appends the form of `c` that is safe on every platform: the characters that
// some file system refuses become their full-width look-alikes.
void sanitize_char(char32_t c, std::string& out);

}  // namespace vellora::paths
