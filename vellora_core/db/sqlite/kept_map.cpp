#include "vellora_core/db/sqlite/kept_map.h"

#include <sqlite3.h>

#include <mutex>

namespace vellora::core::db::sqlite {

namespace {

constexpr const char* kName = "vl-kept-map";

// A database file: ours in front, the default VFS's own file right behind it,
// which does all the work, its map included.
struct KeptFile {
    sqlite3_file base;
    sqlite3_file* real;
    // The file's size when the default file last mapped it; -1 when not known
    // (a map is then never kept).
    sqlite3_int64 mapped;
    // The default file dropped its map: the next page fetched maps the file again.
    bool unmapped;
};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
KeptFile* kept(sqlite3_file* f) { return reinterpret_cast<KeptFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return kept(f)->real; }

sqlite3_int64 file_size(KeptFile* k) {
    sqlite3_int64 size = 0;
    return k->real->pMethods->xFileSize(k->real, &size) == SQLITE_OK ? size : -1;
}

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), buf, amt, at);
}
int x_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 at) {
    return real(f)->pMethods->xWrite(real(f), buf, amt, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    kept(f)->mapped = -1;  // the default file shortens its map's reach itself
    return real(f)->pMethods->xTruncate(real(f), size);
}
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
    // A new limit or a size hint may map the file again, at a size not seen here.
    if (op == SQLITE_FCNTL_MMAP_SIZE || op == SQLITE_FCNTL_SIZE_HINT) kept(f)->mapped = -1;
    return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }

int x_fetch(sqlite3_file* f, sqlite3_int64 at, int amt, void** out) {
    KeptFile* k = kept(f);
    if (!k->unmapped) return k->real->pMethods->xFetch(k->real, at, amt, out);
    // This fetch maps the file at its size of the moment: the same before and
    // after it, or not known.
    const sqlite3_int64 before = file_size(k);
    const int rc = k->real->pMethods->xFetch(k->real, at, amt, out);
    if (rc != SQLITE_OK) return rc;
    const sqlite3_int64 after = file_size(k);
    k->mapped = *out && before == after ? before : -1;
    k->unmapped = false;
    return rc;
}

// A page given back, or (none) the whole map to be dropped: the pager asks for
// that when it sees another connection's commit. The map is kept when the file
// still has the size it was mapped at, so that it covers the file exactly.
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
    KeptFile* k = kept(f);
    if (!page && !k->unmapped) {
        if (k->mapped >= 0 && file_size(k) == k->mapped) return SQLITE_OK;
        k->unmapped = true;
    }
    return k->real->pMethods->xUnfetch(k->real, at, page);
}

const sqlite3_io_methods kMethods = {
    3,           x_close,     x_read,      x_write,       x_truncate,       x_sync,
    x_file_size, x_lock,      x_unlock,    x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,   x_shm_lock,  x_shm_barrier, x_shm_unmap,      x_fetch,
    x_unfetch,
};
const sqlite3_io_methods kMethodsV1 = {
    1,           x_close,     x_read,      x_write,       x_truncate,       x_sync,
    x_file_size, x_lock,      x_unlock,    x_check_reserved, x_file_control, x_sector_size,
    x_device,    nullptr,     nullptr,     nullptr,       nullptr,          nullptr,
    nullptr,
};

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    sqlite3_vfs* under = real_vfs(vfs);
    // Journals, WAL files and temporary files are the default VFS's own, in place.
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !name) return under->xOpen(under, name, f, flags, out_flags);
    KeptFile* k = kept(f);
    k->base.pMethods = nullptr;
    k->real = reinterpret_cast<sqlite3_file*>(k + 1);
    k->real->pMethods = nullptr;
    k->mapped = -1;
    k->unmapped = true;
    const int rc = under->xOpen(under, name, k->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (k->real->pMethods) k->real->pMethods->xClose(k->real);
        return rc;
    }
    // A file of an older table than ours has no map: calls go through as they are.
    k->base.pMethods = k->real->pMethods->iVersion < 3 ? &kMethodsV1 : &kMethods;
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* v, const char* name, int sync) { return real_vfs(v)->xDelete(real_vfs(v), name, sync); }
int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
    return real_vfs(v)->xFullPathname(real_vfs(v), name, n, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* name) { return real_vfs(v)->xDlOpen(real_vfs(v), name); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) { real_vfs(v)->xDlError(real_vfs(v), n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* h, const char* sym))(void) { return real_vfs(v)->xDlSym(real_vfs(v), h, sym); }
void x_dl_close(sqlite3_vfs* v, void* h) { real_vfs(v)->xDlClose(real_vfs(v), h); }
int x_randomness(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xRandomness(real_vfs(v), n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); }
int x_current_time(sqlite3_vfs* v, double* out) { return real_vfs(v)->xCurrentTime(real_vfs(v), out); }
int x_last_error(sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xGetLastError(real_vfs(v), n, out); }
int x_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
    return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
}
int x_set_call(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr p) {
    return real_vfs(v)->xSetSystemCall(real_vfs(v), name, p);
}
sqlite3_syscall_ptr x_get_call(sqlite3_vfs* v, const char* name) {
    return real_vfs(v)->xGetSystemCall(real_vfs(v), name);
}
const char* x_next_call(sqlite3_vfs* v, const char* name) { return real_vfs(v)->xNextSystemCall(real_vfs(v), name); }

}  // namespace

const char* kept_map_vfs() {
    static sqlite3_vfs vfs;
    static bool ready = false;
    static std::once_flag once;
    std::call_once(once, [] {
        if (sqlite3_initialize() != SQLITE_OK) return;
        sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
        // Every call below is forwarded as the version 3 table has it.
        if (!under || under->iVersion < 3) return;
        vfs = sqlite3_vfs{};
        vfs.iVersion = 3;
        vfs.szOsFile = static_cast<int>(sizeof(KeptFile)) + under->szOsFile;
        vfs.mxPathname = under->mxPathname;
        vfs.zName = kName;
        vfs.pAppData = under;
        vfs.xOpen = x_open;
        vfs.xDelete = x_delete;
        vfs.xAccess = x_access;
        vfs.xFullPathname = x_full_pathname;
        vfs.xDlOpen = x_dl_open;
        vfs.xDlError = x_dl_error;
        vfs.xDlSym = x_dl_sym;
        vfs.xDlClose = x_dl_close;
        vfs.xRandomness = x_randomness;
        vfs.xSleep = x_sleep;
        vfs.xCurrentTime = x_current_time;
        vfs.xGetLastError = x_last_error;
        vfs.xCurrentTimeInt64 = x_current_time64;
        vfs.xSetSystemCall = x_set_call;
        vfs.xGetSystemCall = x_get_call;
        vfs.xNextSystemCall = x_next_call;
        ready = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    });
    return ready ? kName : nullptr;
}

}  // namespace vellora::core::db::sqlite
