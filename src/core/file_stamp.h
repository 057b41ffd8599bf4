// What a file was when it was read, to tell later, without reading it again,
// whether it is still the same. The vault is edited by other programs (sync
// clients, editors, git), so an answer derived from its files may be kept
// only as long as every one of those files is unchanged.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nalto {

struct FileStamp {
  // As it was read. A plain string: a path object keeps each of its
  // elements besides, several times the size, and a cache holds thousands.
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;  // mtime
  int64_t changed_ns = 0;   // ctime: moves on every write, rename and chmod, and cannot be set back
  uint32_t mode = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `st` describes (an fstat of the descriptor it was
// read through), named `path`.
FileStamp stamp_of(const std::filesystem::path& path, const struct stat& st);

// The stamp of the entry at `path` as it is (a link itself, not where it
// leads), looked at without reading it; nothing when there is none.
std::optional<FileStamp> stamp_entry(const std::filesystem::path& path);

// File times advance in ticks of a coarse clock, so a second write within
// the tick of the first may leave size and times as they were. A file whose
// times lie within two seconds of `now_ns` (wall clock, ns since the
// epoch), or after it, has not settled: a stamp of it cannot be trusted to
// show the next change.
bool settled(const FileStamp& stamp, int64_t now_ns);

// The files an answer was made from, in the order they were read.
using FileStamps = std::vector<FileStamp>;

// The stamps of an answer's files as a cache keeps them, in one block: what
// each file was, then the folder they share written once and each file's
// name below it. A cache holds thousands of stamps; kept as FileStamps each
// would also take a block of its own for its path.
class PackedStamps {
 public:
  explicit PackedStamps(const FileStamps& files);

  // Whether every file is still the one stamped: the same device, inode,
  // size, type and both times, looked at without following a link at the
  // last element (a link put in its place is a change). A missing file is
  // a change. Files are looked at from a handle on their folder when there
  // are several, so each look walks only the path below it.
  bool unchanged() const;

  // What it holds besides itself.
  size_t heap_bytes() const { return data_.capacity(); }

 private:
  struct Record {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modified_ns;
    int64_t changed_ns;
    uint32_t mode;
    uint32_t name;  // offset in the names
  };
  Record record(size_t i) const;
  // The common folder ("" when the paths share none), then each file's
  // name below it, each ended by a NUL.
  const char* names() const { return data_.data() + count_ * sizeof(Record); }

  std::string data_;  // the records, then the names
  uint32_t count_ = 0;
};

}  // namespace nalto
