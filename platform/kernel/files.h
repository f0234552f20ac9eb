// Files: "\??\C:\..." (or "\DosDevices\C:\...") paths mapped into the machine's drive
// directory, opened through Zw* file handles with share access checked among all the
// machine's open files.
//
// A path is outside input: every component is checked, and a path that would leave the
// drive directory ("..", ".", empty components, NUL, ':', '/', symbolic links) is refused.
// Names compare without regard to case, as on the drive the drivers were written for: an
// existing file is found whatever the case of the name asked for; a new one keeps the case.
//
// Locking: FileSystem::mutex_ guards the share-access table and makes the check and update of
// share access one step with the open or creation of the host file. OpenFile::mutex_ guards
// one open file's current position. Neither is held while the other is taken.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel/handles.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/zw.h"

namespace platform {

class Machine;
class FileSystem;

// One open of a file: what ZwCreateFile's handle names.
class OpenFile final : public HandleObject {
 public:
  ~OpenFile() override;  // closes the host file and gives back the share access
  const char* Kind() const override { return "file"; }

  ACCESS_MASK access() const { return access_; }
  // Writes at `offset` (-1: the current position, which then advances; -2: the end of file).
  NTSTATUS Write(const void* buffer, ULONG length, LONGLONG offset, ULONG* written);
  NTSTATUS QueryStandard(FILE_STANDARD_INFORMATION* info) const;
  LONGLONG position() const;
  void SetPosition(LONGLONG position);
  // Opened for synchronous I/O: the file keeps a current position.
  bool synchronous() const { return synchronous_; }

 private:
  friend class FileSystem;
  struct Share {
    bool read = false, write = false, remove = false;           // access used
    bool sharedRead = false, sharedWrite = false, sharedDelete = false;
  };
  OpenFile(FileSystem& files, int fd, std::pair<dev_t, ino_t> id, ACCESS_MASK access,
           Share share, bool counted, bool synchronous);

  FileSystem& files_;
  const int fd_;
  const std::pair<dev_t, ino_t> id_;  // the host file, for share access
  const ACCESS_MASK access_;
  const Share share_;
  const bool counted_;      // takes part in share access (asked for read, write or delete)
  const bool synchronous_;
  mutable std::mutex mutex_;  // guards position_
  LONGLONG position_ = 0;
};

class FileSystem {
 public:
  explicit FileSystem(Machine& machine);
  ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // ---- For ZwCreateFile ----

  // Opens or creates the file at `path` ("\??\C:\dir\name"). `access` is already mapped from
  // generic rights. `information` gets FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN or
  // FILE_SUPERSEDED. New files get mode 0600.
  NTSTATUS Open(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess,
                ULONG disposition, bool synchronous, std::shared_ptr<OpenFile>* out,
                ULONG_PTR* information);

  // ---- For the host, the CLI and tests ----

  // The components of a drive path below the drive directory, or the status a ZwCreateFile
  // of it would fail with (STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID).
  static NTSTATUS SplitDrivePath(std::u16string_view path, std::vector<std::string>* components);
  // The content of the file at a drive path ("\??\C:\name", UTF-8), read past any share
  // access; nothing when it does not exist or the path is refused.
  std::optional<std::string> ReadFile(std::string_view path) const;
  // Open files that take part in share access.
  std::size_t SharedOpens() const;

 private:
  friend class OpenFile;
  struct ShareCounts {
    ULONG opens = 0, readers = 0, writers = 0, deleters = 0;
    ULONG sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
  };
  // Opens the directory that holds the last component; its fd or a failure status.
  NTSTATUS OpenParent(const std::vector<std::string>& components, int* dirFd) const;
  void Release(const OpenFile& file);

  const std::string drive_;  // host directory behind "C:\"
  mutable std::mutex mutex_; // guards shares_ and orders opens (see the file comment)
  std::map<std::pair<dev_t, ino_t>, ShareCounts> shares_;
};

}  // namespace platform
