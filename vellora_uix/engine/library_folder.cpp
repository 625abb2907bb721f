#include "vellora_uix/engine/library_folder.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace vellora::uix {

namespace fs = std::filesystem;

namespace {

bool readable_entry(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Absolute and lexically normal, without a trailing separator.
fs::path norm(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path n = abs.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Resolves links where the path exists, so "/x/link-to-root" is seen as the root.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(norm(p), ec);
    return ec ? norm(p) : norm(r);
}

bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string errtext(const fs::path& p, const std::error_code& ec) {
    return "'" + p.string() + "': " + ec.message();
}

}  // namespace

bool LibraryFolder::check_files(const fs::path& root) {
    if (!readable_entry(root / ".vellora" / "keystore")) return false;
    return readable_entry(root / ".vellora" / "database" / "main.db");
}

bool same_path(const fs::path& a, const fs::path& b) { return norm(a) == norm(b); }

bool path_within(const fs::path& inner, const fs::path& outer) { return within(norm(inner), norm(outer)); }

std::string path_debug(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

Result<std::uint64_t, CopyError> copy_library_files(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    auto st = fs::symlink_status(from, ec);
    if (ec) return err(CopyError{"cannot read source " + errtext(from, ec)});
    if (!fs::is_directory(st)) return err(CopyError{"source is not a folder: '" + from.string() + "'"});
    if (!norm(from).has_filename()) return err(CopyError{"source has no last component: '" + from.string() + "'"});

    const fs::path src = resolved(from);
    const fs::path dst = resolved(to);
    if (within(dst, src)) return err(CopyError{"target lies inside the library: '" + to.string() + "'"});
    if (within(src, dst)) return err(CopyError{"target contains the library: '" + to.string() + "'"});
    if (!fs::exists(dst.parent_path(), ec)) {
        return err(CopyError{"target's parent does not exist: '" + dst.parent_path().string() + "'"});
    }

    // List everything first.
    std::vector<fs::path> dirs;
    std::vector<fs::path> files;
    std::vector<fs::path> links;
    fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
    if (ec) return err(CopyError{"cannot list " + errtext(src, ec)});
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return err(CopyError{"cannot list " + errtext(src, ec)});
        const fs::path rel = it->path().lexically_relative(src);
        auto s = it->symlink_status(ec);
        if (ec) return err(CopyError{"cannot read " + errtext(it->path(), ec)});
        if (fs::is_symlink(s)) {
            links.push_back(rel);
        } else if (fs::is_directory(s)) {
            dirs.push_back(rel);
        } else if (fs::is_regular_file(s)) {
            files.push_back(rel);
        }
    }
    if (ec) return err(CopyError{"cannot list " + errtext(src, ec)});

    // Nothing at the target is replaced: refuse before the first write.
    for (const auto* group : {&files, &links}) {
        for (const auto& rel : *group) {
            if (readable_entry(dst / rel)) {
                return err(CopyError{"target file exists: '" + (dst / rel).string() + "'"});
            }
        }
    }
    for (const auto& rel : dirs) {
        auto ts = fs::symlink_status(dst / rel, ec);
        if (!ec && fs::exists(ts) && !fs::is_directory(ts)) {
            return err(CopyError{"target file exists: '" + (dst / rel).string() + "'"});
        }
    }

    fs::create_directory(dst, ec);
    if (ec) return err(CopyError{"cannot create folder " + errtext(dst, ec)});
    for (const auto& rel : dirs) {  // the iterator lists parents before children
        fs::create_directory(dst / rel, ec);
        if (ec) return err(CopyError{"cannot create folder " + errtext(dst / rel, ec)});
    }
    std::uint64_t bytes = 0;
    for (const auto& rel : files) {
        auto s = fs::symlink_status(src / rel, ec);
        if (ec || !fs::is_regular_file(s)) {
            return err(CopyError{"file vanished before its copy: '" + (src / rel).string() + "'"});
        }
        if (!fs::copy_file(src / rel, dst / rel, fs::copy_options::none, ec) || ec) {
            return err(CopyError{"cannot copy " + errtext(src / rel, ec)});
        }
        bytes += fs::file_size(dst / rel, ec);
    }
    for (const auto& rel : links) {
        fs::copy_symlink(src / rel, dst / rel, ec);
        if (ec) return err(CopyError{"cannot copy " + errtext(src / rel, ec)});
    }
    return bytes;
}

}  // namespace vellora::uix
