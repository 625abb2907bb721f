/*
 * Tells whether a folder holds a library, compares paths, and copies a library's tree to a new
 * root. Paths are read in two ways: norm works on the text alone, while resolved_path asks the
 * file system and follows links. The copy resolves both roots, refuses overlaps, lists the source,
 * looks for collisions at the target, and only then writes folders, files and links, in that
 * order. No state is kept between calls.
 */
#include "vellora_uix/engine/library_folder.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/file_system.h"

namespace vellora::uix {

namespace fs = std::filesystem;

namespace {

// Asks lstat, so the name need only exist: a folder or a dangling link counts, and permission to
// read the contents is not tried. An error of whatever kind reads as absent.
bool readable_entry(platform::FileSystem& files, const fs::path& p) { return files.lstat(p).ok(); }

// Absolute and lexically normal, without a trailing separator.
fs::path norm(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path n = abs.lexically_normal();
    // The normal form of "/a/b/" still ends in an empty component, which is cut here to give
    // "/a/b"; the root "/" stays as it is.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Copies one regular file to a new name (never over one), with its permission bits.
Result<std::uint64_t, std::error_code> copy_one(platform::FileSystem& files, const fs::path& from, const fs::path& to) {
    auto in = files.open(from, O_RDONLY | O_NOFOLLOW);
    if (!in.ok()) return err(in.error());
    auto st = files.fstat(in.value().get());
    if (!st.ok()) return err(st.error());
    // Asked of the open descriptor, not of the name, so the file checked is the file read even if
    // the name is replaced meanwhile.
    if (!st.value().is_regular()) return err(std::make_error_code(std::errc::invalid_argument));
    // O_EXCL fails if the name has appeared since the caller looked, which keeps the rule that
    // nothing is replaced.
    auto out = files.open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.value().mode & 07777);
    if (!out.ok()) return err(out.error());
    std::vector<char> buffer(1 << 16);
    std::uint64_t bytes = 0;
    for (;;) {
        auto n = files.read(in.value().get(), buffer.data(), buffer.size());
        if (!n.ok()) return err(n.error());
        if (n.value() == 0) break;
        auto w = platform::write_all(files, out.value().get(), std::string_view(buffer.data(), n.value()));
        if (!w.ok()) return err(w.error());
        bytes += n.value();
    }
    // The umask may have cut the mode given to open: 0666 under a umask of 022 is created as 0644,
    // and this puts 0666 back.
    if (auto m = files.fchmod(out.value().get(), st.value().mode & 07777); !m.ok()) return err(m.error());
    // Some file systems report a failed write only at close, so its result decides as well.
    if (auto c = files.close(std::move(out).value()); !c.ok()) return err(c.error());
    return bytes;
}

// Every path below `dir` (relative to `root`), parents before children, links not entered.
Result<void, std::error_code> list_below(platform::FileSystem& files, const fs::path& root, const fs::path& rel,
                                         std::vector<fs::path>& dirs, std::vector<fs::path>& regular,
                                         std::vector<fs::path>& links) {
    auto items = files.list_dir(root / rel);
    if (!items.ok()) return err(items.error());
    for (const auto& item : items.value()) {
        const fs::path child = rel / item.name;
        // An entry without metadata fails the whole listing; skipping it would give a copy that
        // lacks a file without saying so.
        if (!item.meta) return err(std::make_error_code(std::errc::no_such_file_or_directory));
        if (item.meta->is_symlink()) {
            links.push_back(child);
        } else if (item.meta->is_dir()) {
            dirs.push_back(child);
            VL_TRY(list_below(files, root, child, dirs, regular, links));
        } else if (item.meta->is_regular()) {
            // Pipes, sockets and devices match no branch and stay out of the copy.
            regular.push_back(child);
        }
    }
    return {};
}

// Compares whole components, so "/a/b2" is not within "/a/b" although the text begins alike; equal
// paths are within each other. Both sides must already be normal or resolved.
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

// Walks from the root one component at a time and starts again whenever a link is met. With
// "/x/link" leading to "/y/z", "/x/link/../w" becomes "/y/z/../w" and then "/y/w", where norm
// alone would give "/x/w".
fs::path resolved_path(platform::FileSystem& files, const fs::path& p) {
    // Not made normal first: a ".." after a link is taken where the link leads.
    std::error_code ec;
    fs::path todo = fs::absolute(p, ec);
    if (ec) todo = p;
    int links = 0;
    for (;;) {
        fs::path out = todo.root_path();
        const fs::path rel = todo.relative_path();
        bool followed = false;
        for (auto it = rel.begin(); it != rel.end() && !followed; ++it) {
            if (*it == "..") {
                out = out.parent_path();
                continue;
            }
            const fs::path next = out / *it;
            auto st = files.lstat(next);
            if (!st.ok()) {
                // Only a missing component ends the walk normally. On other errors, such as a
                // denied folder, the links can't be known and the textual form is returned.
                if (st.error() != std::errc::no_such_file_or_directory && st.error() != std::errc::not_a_directory) {
                    return norm(p);
                }
                for (; it != rel.end(); ++it) out /= *it;
                return norm(out);
            }
            if (!st.value().is_symlink()) {
                out = next;
                continue;
            }
            auto target = files.read_link(next);
            // Links that lead to each other would loop for ever; the 41st one followed gives up
            // and returns the textual form.
            if (!target.ok() || ++links > 40) return norm(p);
            fs::path rest;
            for (auto r = std::next(it); r != rel.end(); ++r) rest /= *r;
            // A relative target counts from the folder that holds the link, which is `out`, as the
            // link itself has not been added to it.
            todo = (target.value().is_absolute() ? target.value() : out / target.value()) / rest;
            followed = true;
        }
        if (!followed) return norm(out);
    }
}


bool LibraryFolder::check_files(platform::FileSystem& files, const fs::path& root) {
    if (!readable_entry(files, root / ".vellora" / "keystore")) return false;
    return readable_entry(files, root / ".vellora" / "database" / "main.db");
}

bool LibraryFolder::inside_metadata(platform::FileSystem& files, const fs::path& root) {
    const auto named = [](const fs::path& p) {
        return std::any_of(p.begin(), p.end(), [](const fs::path& part) {
            return part == ".vellora" || part == ".vellora.cache";
        });
    };
    // Both forms are needed: the written path may name the metadata folder directly, or a link
    // with a harmless name may lead into it.
    return named(norm(root)) || named(resolved_path(files, root));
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

Result<std::uint64_t, CopyError> copy_library_files(platform::FileSystem& files, const fs::path& from,
                                                    const fs::path& to) {
    auto st = files.lstat(from);
    if (!st.ok()) return err(CopyError{"cannot read source " + errtext(from, st.error())});
    if (!st.value().is_dir()) return err(CopyError{"source is not a folder: '" + from.string() + "'"});
    // Only the root folder has no last component once normal, so this refuses "/" as a source.
    if (!norm(from).has_filename()) return err(CopyError{"source has no last component: '" + from.string() + "'"});

    // Overlap is judged on resolved paths, since a link elsewhere may lead back into the library
    // and the copy would then feed on itself.
    const fs::path src = resolved_path(files, from);
    const fs::path dst = resolved_path(files, to);
    if (within(dst, src)) return err(CopyError{"target lies inside the library: '" + to.string() + "'"});
    if (within(src, dst)) return err(CopyError{"target contains the library: '" + to.string() + "'"});
    // make_dir below creates one level only, so the folder above the target has to be there.
    if (!files.stat(dst.parent_path()).ok()) {
        return err(CopyError{"target's parent does not exist: '" + dst.parent_path().string() + "'"});
    }

    // List everything first.
    std::vector<fs::path> dirs;
    std::vector<fs::path> regular;
    std::vector<fs::path> links;
    if (auto listed = list_below(files, src, fs::path(), dirs, regular, links); !listed) {
        return err(CopyError{"cannot list " + errtext(src, listed.error())});
    }

    // Nothing at the target is replaced: refuse before the first write.
    for (const auto* group : {&regular, &links}) {
        for (const auto& rel : *group) {
            if (readable_entry(files, dst / rel)) {
                return err(CopyError{"target file exists: '" + (dst / rel).string() + "'"});
            }
        }
    }
    // A folder may already exist at the target and is then merged into; anything else under that
    // name is a collision.
    for (const auto& rel : dirs) {
        auto ts = files.lstat(dst / rel);
        if (ts.ok() && !ts.value().is_dir()) {
            return err(CopyError{"target file exists: '" + (dst / rel).string() + "'"});
        }
    }

    const auto make_dir = [&](const fs::path& p) -> Result<void, CopyError> {
        auto made = files.mkdir(p);
        if (made.ok()) return {};
        if (made.error() == std::errc::file_exists) {
            if (auto ts = files.stat(p); ts.ok() && ts.value().is_dir()) return {};
        }
        return err(CopyError{"cannot create folder " + errtext(p, made.error())});
    };
    VL_TRY(make_dir(dst));
    for (const auto& rel : dirs) VL_TRY(make_dir(dst / rel));  // listed parents before children
    std::uint64_t bytes = 0;
    for (const auto& rel : regular) {
        // Time has passed since the listing, so the kind is looked up again before the file is
        // opened.
        auto s = files.lstat(src / rel);
        if (!s.ok() || !s.value().is_regular()) {
            return err(CopyError{"file vanished before its copy: '" + (src / rel).string() + "'"});
        }
        auto copied = copy_one(files, src / rel, dst / rel);
        if (!copied) return err(CopyError{"cannot copy " + errtext(src / rel, copied.error())});
        bytes += *copied;
    }
    for (const auto& rel : links) {
        // The link's text is carried over unchanged: a relative link then leads within the new
        // root, an absolute one to the same place as before.
        auto target = files.read_link(src / rel);
        if (!target.ok()) return err(CopyError{"cannot copy " + errtext(src / rel, target.error())});
        if (auto made = files.symlink(target.value(), dst / rel); !made.ok()) {
            return err(CopyError{"cannot copy " + errtext(src / rel, made.error())});
        }
    }
    return bytes;
}

}  // namespace vellora::uix
