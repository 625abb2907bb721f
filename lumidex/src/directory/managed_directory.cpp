/*
 * Wraps another directory and keeps a list of the paths written through it, stored as a JSON
 * array, so that garbage collection can tell which files it may delete. Opening a file for writing
 * records its path and adds a footer at the end; opening it for reading checks the footer's
 * version and hides it. Copies of a wrapper share one in-memory list, guarded by its mutex. Paths
 * are recorded before their files are written and dropped only after the files are gone.
 */
#include "lumidex/src/directory/managed_directory.h"

#include <mutex>

#include "base/debug_text.h"
#include "base/log.h"
#include "base/utf8.h"
#include "libs/codec/json_text.h"
#include "lumidex/common/binary.h"
#include "lumidex/src/directory/footer.h"

namespace lumidex {
using vellora::err;

namespace {
constexpr const char* kManagedLog = "lumidex::directory::managed_directory";

// Copies valid sequences and replaces bad bytes one at a time. For C3 28, C3 announces two bytes
// but the pair is invalid, so C3 becomes U+FFFD and 28 is then copied as "(".
std::string managed_lossy_utf8(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    const auto n = bytes.size();
    while (i < n) {
        const uint8_t c = bytes[i];
        // The high bits of the first byte give the sequence length; 0 marks a byte that cannot
        // start one, such as a continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The bounds test must come before the view is built, or a sequence cut off at the end
        // would be read past the buffer.
        bool ok = len > 0 && i + len <= n &&
                  common::is_valid_utf8(common::Bytes(bytes.data() + i, len));
        if (ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moving on by one byte, not by the announced length, keeps valid characters that
            // follow a bad lead byte.
            ++i;
        }
    }
    return out;
}
}  // namespace

LumidexResult<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
    auto meta = std::make_shared<Meta>();
    auto read = directory->atomic_read(MANAGED_FILE_NAME);
    if (read.ok()) {
        const std::string text = managed_lossy_utf8(*read);
        auto parsed = vellora::codec::parse(text);
        // Doubles as the failure flag: each branch that rejects the list has to set it, since
        // empty means the list was accepted.
        std::string problem;
        if (!parsed.ok()) {
            const auto& e = parsed.error();
            problem = "Error(" + vellora::debug_quoted(e.bare_message()) + ", line: " + std::to_string(e.line) +
                      ", column: " + std::to_string(e.column) + ")";
        } else if (!parsed->is_array()) {
            problem = "Error(\"invalid type: " + std::string(parsed->is_object() ? "map" : "value") +
                      ", expected a sequence\", line: 0, column: 0)";
        } else {
            for (const auto& v : parsed->as_array()) {
                if (!v.is_string()) {
                    problem = "Error(\"invalid type, expected a string\", line: 0, column: 0)";
                    break;
                }
                // Repeated entries collapse in the set. If a later entry is rejected, the partly
                // filled set is dropped with meta.
                meta->managed_paths.insert(v.as_string());
            }
        }
        if (!problem.empty()) {
            return err(LumidexError::from(
                DataCorruption{std::string(MANAGED_FILE_NAME), "Managed file cannot be deserialized: " + problem + ". "}));
        }
    } else {
        const auto& e = read.error();
        // Error kinds other than these two do not fail the wrap; the directory then starts with an
        // empty list.
        if (e.kind == OpenReadError::Kind::IoError) return err(LumidexError::from(e));
        if (e.kind == OpenReadError::Kind::IncompatibleIndex) return err(LumidexError::incompatible(e.incompatibility));
    }
    return ManagedDirectory(std::move(directory), std::move(meta));
}

// The inner directory is cloned but meta_ is shared, so a path registered through one copy is seen
// by the others.
ManagedDirectory::ManagedDirectory(const ManagedDirectory& o) : directory_(o.directory_->box_clone()), meta_(o.meta_) {}
ManagedDirectory& ManagedDirectory::operator=(const ManagedDirectory& o) {
    if (this != &o) {
        directory_ = o.directory_->box_clone();
        meta_ = o.meta_;
    }
    return *this;
}

// Returns a copy, so the caller can iterate without holding the lock.
std::set<std::string> ManagedDirectory::managed_paths() const {
    std::shared_lock l(meta_->mu);
    return meta_->managed_paths;
}

// Takes no lock itself: callers pass the shared set while holding the mutex exclusively. The whole
// text is built before the write, so a path that is not valid UTF-8 leaves the stored list
// untouched. The set's order makes the output sorted: b and a are stored as ["a","b"].
IoResult<void> ManagedDirectory::save_managed_paths(const Directory& directory, const std::set<std::string>& paths) {
    vellora::codec::Writer w;
    w.reserve(128);
    w.begin_array();
    for (const auto& p : paths) {
        if (!common::is_valid_utf8(common::as_bytes(p))) {
            return err(common::invalid_data("path contains invalid UTF-8 characters"));
        }
        w.string(p);
    }
    w.end_array();
    std::string out = w.take();
    out += '\n';
    return directory.atomic_write(MANAGED_FILE_NAME, common::as_bytes(out));
}

IoResult<void> ManagedDirectory::register_file_as_managed(const std::string& path) const {
    // Dot paths are not recorded here, yet the call succeeds.
    if (!path.empty() && path[0] == '.') return {};
    // Held across the save as well, so two registrations cannot store their lists in the wrong
    // order and lose a path.
    std::unique_lock l(meta_->mu);
    if (!meta_->managed_paths.insert(path).second) return {};
    VL_TRY(save_managed_paths(*directory_, meta_->managed_paths));
    // Going from 0 to 1 entries syncs the directory too, as the list file may have just been
    // created; going from 1 to 2 does not.
    if (meta_->managed_paths.size() == 1) return directory_->sync_directory();
    return {};
}

// Works in three steps: choose the dead paths under the locks, delete them without the locks, then
// take the mutex again to shrink the list.
LumidexResult<GarbageCollectionResult> ManagedDirectory::garbage_collect(
    const std::function<std::set<std::string>()>& living_files) const {
    vellora::log::info(kManagedLog, "Garbage collect");
    std::vector<std::string> to_delete;
    {
        // Keeps new paths from being registered between the call to living_files and the scan;
        // such a path would look dead. For the same reason living_files must not register a path
        // through this list, because that needs the mutex exclusively and would deadlock.
        std::shared_lock l(meta_->mu);
        // Held until the end of this block, so it covers the choice of files but not their
        // deletion. If it cannot be taken, nothing is deleted.
        auto lock = directory_->acquire_lock(META_LOCK());
        if (!lock.ok()) {
            vellora::log::error(kManagedLog, "Failed to acquire lock for GC");
            return err(LumidexError::lock_failure(lock.error(), std::nullopt));
        }
        const std::set<std::string> living = living_files();
        // With managed {a, b, c} and living {a, c, d}, only b is chosen; d is ignored because it
        // was never recorded.
        for (const auto& p : meta_->managed_paths) {
            if (!living.count(p)) to_delete.push_back(p);
        }
    }
    GarbageCollectionResult result;
    for (const auto& p : to_delete) {
        auto r = directory_->delete_file(p);
        if (r.ok()) {
            vellora::log::info(kManagedLog, "Deleted " + vellora::debug_quoted(p));
            result.deleted_files.push_back(p);
        } else if (r.error().kind == DeleteError::Kind::FileDoesNotExist) {
            // A file already gone counts as deleted, so its stale path leaves the list too.
            result.deleted_files.push_back(p);
        } else {
            // These paths stay in the list, so a later collection tries them again.
            result.failed_to_delete_files.push_back(p);
        }
    }
    if (!result.deleted_files.empty()) {
        std::unique_lock l(meta_->mu);
        for (const auto& p : result.deleted_files) meta_->managed_paths.erase(p);
        // The deletions are synced before the shorter list is stored. A stop in between leaves
        // paths listed whose files are gone, which the next collection clears.
        auto synced = directory_->sync_directory();
        if (!synced.ok()) return err(LumidexError::from_io_error(synced.error()));
        auto saved = save_managed_paths(*directory_, meta_->managed_paths);
        if (!saved.ok()) return err(LumidexError::from_io_error(saved.error()));
    }
    return result;
}

std::unique_ptr<Directory> ManagedDirectory::box_clone() const { return std::make_unique<ManagedDirectory>(*this); }

std::string ManagedDirectory::debug_text() const {
    std::string paths;
    for (const auto& p : managed_paths()) {
        if (!paths.empty()) paths += ", ";
        paths += vellora::debug_quoted(p);
    }
    return "ManagedDirectory { directory: " + directory_->debug_text() +
           ", meta_informations: MetaInformation { managed_paths: {" + paths + "} } }";
}

// Goes through open_read, so the handle covers the body without the footer and the version check
// applies here too.
vellora::Result<std::shared_ptr<const FileHandle>, OpenReadError> ManagedDirectory::get_file_handle(
    const std::string& path) const {
    VL_TRY_ASSIGN(auto slice, open_read(path));
    return std::shared_ptr<const FileHandle>(std::make_shared<ownedbytes::FileSliceHandle>(std::move(slice)));
}

vellora::Result<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::string& path) const {
    VL_TRY_ASSIGN(auto file, directory_->open_read(path));
    auto split = Footer::extract_footer(file);
    // A missing or malformed footer is reported as an I/O error on this path.
    if (!split.ok()) return err(OpenReadError::io(std::move(split).error(), path));
    auto [footer, body] = std::move(split).value();
    if (!footer.is_compatible()) {
        OpenReadError e;
        e.kind = OpenReadError::Kind::IncompatibleIndex;
        e.path = path;
        e.incompatibility = IndexIncompatibility{IndexIncompatibility::Kind::VersionDiffers, {}, {}, ENGINE_VERSION,
                                                 footer.version};
        return err(std::move(e));
    }
    return body;
}

// The path stays in the managed list; a later collection finds the file missing and drops the
// entry.
vellora::Result<void, DeleteError> ManagedDirectory::delete_file(const std::string& path) const {
    return directory_->delete_file(path);
}
vellora::Result<bool, OpenReadError> ManagedDirectory::exists(const std::string& path) const {
    return directory_->exists(path);
}

vellora::Result<FileWriter, OpenWriteError> ManagedDirectory::open_write(const std::string& path) const {
    // Recording comes first: a failure after it leaves a listed path without a file, which
    // collection can clear, while an unlisted file would never be collected.
    auto reg = register_file_as_managed(path);
    if (!reg.ok()) return err(OpenWriteError{OpenWriteError::Kind::IoError, path, share(reg.error())});
    VL_TRY_ASSIGN(auto writer, directory_->open_write(path));
    // The proxy sits on the raw inner writer, so payload bytes are hashed on the way and the
    // footer follows on terminate.
    return FileWriter(std::make_unique<FooterProxy>(writer.into_inner()));
}

// Atomic reads and writes bypass the footer: none is added or stripped, so such files are not
// readable through open_read unless their data already ends in one.
vellora::Result<std::vector<uint8_t>, OpenReadError> ManagedDirectory::atomic_read(const std::string& path) const {
    return directory_->atomic_read(path);
}
IoResult<void> ManagedDirectory::atomic_write(const std::string& path, Bytes data) const {
    // Registers before writing, for the same reason as open_write.
    VL_TRY(register_file_as_managed(path));
    return directory_->atomic_write(path, data);
}
IoResult<void> ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }
vellora::Result<LockGuard, LockError> ManagedDirectory::acquire_lock(const LockRecord& lock) const {
    return directory_->acquire_lock(lock);
}
LumidexResult<WatchHandle> ManagedDirectory::watch(WatchCallback callback) const {
    return directory_->watch(std::move(callback));
}

}  // namespace lumidex
