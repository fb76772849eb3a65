// Plug-in packages on disk: unpacking an archive (gzip'd tar) into a folder
// with libarchive, every member checked before anything is written, and
// putting a library into the library folder beside the one the codec
// loader may hold open. Stateless; the plug-in update's receive thread
// calls it.
#pragma once

#include <string>
#include <vector>

// Most members, and most bytes all members together, one archive may hold.
#define SO_PACKAGE_MEMBERS_MAX 256
#define SO_PACKAGE_BYTES_MAX (256LL << 20)

// Unpacks `archive` into the folder `dest` (host paths; `dest` exists).
// The whole archive is refused, nothing written, when any member is not a
// regular file or a folder (links included), has an absolute name, a ".."
// step or an empty name, or the archive exceeds the bounds above. `files`
// (may be null) receives the regular files' names as stored (a leading
// "./" dropped). 0 or -1 (logged).
int so_archive_unpack(const std::string &archive, const std::string &dest, std::vector<std::string> *files);

// Puts the library file `src` in the place of `dst` (host paths): written
// beside `dst` and renamed over it, so a process that has the old file
// open or mapped keeps it whole. 0 or -1 (`dst` unchanged).
int so_file_replace(const std::string &src, const std::string &dst);
