// A layer over SQLite's default VFS for the library's database file. The
// pager drops a connection's whole memory map whenever it starts reading after
// another connection committed, only so that the map covers the file's new
// size; every page a scan then reads faults in again, on every reader. Most
// commits never change the file's size (they go to the WAL), and the map's
// pages are the file's own, shared, so they show every write as it is: while
// the file keeps the size it had when it was mapped, the map is kept. Every
// other call, and every other file, goes to the default VFS as it is.
#pragma once

namespace vellora::core::db::sqlite {

// The name to open a connection with (registered the first time), or none
// when it could not be registered: the default VFS is used then.
const char* kept_map_vfs();

}  // namespace vellora::core::db::sqlite
