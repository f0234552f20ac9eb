/*
 * Maps drive paths onto host files and decides whether opens of the same file may coexist. A path
 * is split and checked, its directories are walked one descriptor at a time from the drive
 * directory, and the last name is opened relative to its parent. Open files are then counted by
 * device and inode, so different spellings or hard links of one file share an entry.
 * FileSystem::Open adds an open's share flags to that entry, and the OpenFile destructor has them
 * subtracted again. Each OpenFile keeps a reference to its FileSystem, which must therefore
 * outlive it.
 */
#include "platform/kernel/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/kernel/machine.h"
#include "platform/kernel/rtl.h"

namespace platform {

namespace {

// Closes a host descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor has nothing to
  // close.
  int release() { return std::exchange(fd_, -1); }
  // The old descriptor is closed first, so `fd` must not be the one already held.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The caller picks `notFound` because ENOENT means different things: a missing directory on the
// way gives STATUS_OBJECT_PATH_NOT_FOUND, a missing last name STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS FromErrno(int error, NTSTATUS notFound) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return notFound;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    // Opening a symbolic link with O_NOFOLLOW gives ELOOP, which thus ends in the same status as
    // the explicit link checks.
    case ELOOP:
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case EMFILE:
    case ENFILE:
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() &&
         UpcaseName(text.substr(0, prefix.size())) == UpcaseName(prefix);
}

// A name may not reach outside its directory or carry what the drive refuses in names.
bool IsValidComponent(std::u16string_view component) {
  // An empty component comes from a doubled or trailing backslash, or from a path that is only the
  // drive root.
  if (component.empty() || component == u"." || component == u"..") return false;
  for (char16_t c : component) {
    // The control range includes NUL, which would cut the name short once it is passed on through
    // c_str().
    if (c < 0x20 || c == u':' || c == u'/' || c == u'<' || c == u'>' || c == u'"' ||
        c == u'|' || c == u'?' || c == u'*') {
      return false;
    }
    // Paired surrogates are refused as well as lone ones, so no name holds a character above
    // U+FFFF.
    if (c >= 0xD800 && c <= 0xDFFF) return false;  // keeps the host name a faithful copy
  }
  return true;
}

// The entry of directory `dirFd` whose name equals `name` without regard to case: `name`
// itself when it exists, else the first match in byte order, else `name` (a new file).
std::string MatchName(int dirFd, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link count as existing under its own name, even a dangling one,
  // and leaves its refusal to the caller.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  std::u16string wanted;
  if (!Utf8ToUtf16(name, &wanted)) return name;
  wanted = UpcaseName(wanted);
  // fdopendir takes over its descriptor and closedir closes it, so the scan uses a duplicate and
  // `dirFd` stays open. A duplicate shares the read offset, hence the rewind before reading.
  int scanFd = ::dup(dirFd);
  if (scanFd < 0) return name;
  DIR* dir = ::fdopendir(scanFd);
  if (dir == nullptr) {
    ::close(scanFd);
    return name;
  }
  ::rewinddir(dir);
  std::string best;
  while (dirent* entry = ::readdir(dir)) {
    std::u16string candidate;
    if (!Utf8ToUtf16(entry->d_name, &candidate) || UpcaseName(candidate) != wanted) continue;
    // readdir has no fixed order, so the smallest name wins to keep the choice stable: "readme"
    // finds "README" before "Readme", as 'E' sorts below 'e'.
    if (best.empty() || std::string(entry->d_name) < best) best = entry->d_name;
  }
  ::closedir(dir);
  return best.empty() ? name : best;
}

}  // namespace

// ---- OpenFile ---------------------------------------------------------------------------------

OpenFile::OpenFile(FileSystem& files, int fd, std::pair<dev_t, ino_t> id, ACCESS_MASK access,
                   Share share, bool counted, bool synchronous)
    : files_(files),
      fd_(fd),
      id_(id),
      access_(access),
      share_(share),
      counted_(counted),
      synchronous_(synchronous) {}

OpenFile::~OpenFile() {
  // The counts go back while the descriptor still pins the inode. Closed first, a deleted file's
  // inode number could be reused and a new file would meet the old counts. Release locks
  // FileSystem::mutex_, so the last reference must not be dropped with that mutex held.
  if (counted_) files_.Release(*this);
  ::close(fd_);
}

NTSTATUS OpenFile::Write(const void* buffer, ULONG length, LONGLONG offset, ULONG* written) {
  *written = 0;
  // Held for the whole write, so that finding the end or the current position and writing there is
  // one step among writers of this OpenFile.
  std::lock_guard<std::mutex> guard(mutex_);
  // A handle that may only append writes at the end whatever offset it names.
  bool appendOnly = (access_ & FILE_APPEND_DATA) != 0 && (access_ & FILE_WRITE_DATA) == 0;
  LONGLONG at = offset;
  if (appendOnly || offset == -2) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FromErrno(errno, STATUS_IO_DEVICE_ERROR);
    at = st.st_size;
  } else if (offset == -1) {
    at = position_;
  }
  const auto* bytes = static_cast<const char*>(buffer);
  ULONG done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // pwrite may accept fewer bytes than asked, so the loop goes on from `done`. After an error,
  // `written` still reports the bytes that got through before it.
  while (done < length) {
    ssize_t n = ::pwrite(fd_, bytes + done, length - done, at + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = errno == ENOSPC || errno == EDQUOT ? STATUS_DISK_FULL : STATUS_DEVICE_DATA_ERROR;
      break;
    }
    done += static_cast<ULONG>(n);
  }
  // A synchronous file moves its position after a write at an explicit offset too, and after a
  // partial one: 50 bytes written at 100 leave it at 150.
  if (synchronous_) position_ = at + done;
  *written = done;
  return status;
}

NTSTATUS OpenFile::QueryStandard(FILE_STANDARD_INFORMATION* info) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FromErrno(errno, STATUS_IO_DEVICE_ERROR);
  // Space is allocated in clusters of 4 KiB.
  constexpr LONGLONG kCluster = 4096;
  info->EndOfFile.QuadPart = st.st_size;
  // Rounds the length up to whole clusters: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
  info->AllocationSize.QuadPart = (st.st_size + kCluster - 1) / kCluster * kCluster;
  info->NumberOfLinks = static_cast<ULONG>(st.st_nlink);
  info->DeletePending = FALSE;
  // Constant because Open turns directories away with STATUS_FILE_IS_A_DIRECTORY.
  info->Directory = FALSE;
  return STATUS_SUCCESS;
}

LONGLONG OpenFile::position() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return position_;
}

void OpenFile::SetPosition(LONGLONG position) {
  std::lock_guard<std::mutex> guard(mutex_);
  position_ = position;
}

// ---- FileSystem -------------------------------------------------------------------------------

FileSystem::FileSystem(Machine& machine) : drive_(machine.driveC().string()) {}

FileSystem::~FileSystem() = default;

NTSTATUS FileSystem::SplitDrivePath(std::u16string_view path,
                                    std::vector<std::string>* components) {
  components->clear();
  if (StartsWithNoCase(path, u"\\??\\")) {
    path.remove_prefix(4);
  } else if (StartsWithNoCase(path, u"\\DosDevices\\")) {
    path.remove_prefix(12);
  } else {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  // The one drive is C:.
  if (path.size() < 2 || (path[0] != u'C' && path[0] != u'c') || path[1] != u':') {
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  path.remove_prefix(2);
  // Refuses a bare "C:" and drive-relative forms such as "C:name".
  if (path.empty() || path.front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
  path.remove_prefix(1);
  for (;;) {
    std::size_t end = path.find(u'\\');
    // At the last component `end` is npos, and substr then takes all that remains.
    std::u16string_view component = path.substr(0, end);
    if (!IsValidComponent(component)) return STATUS_OBJECT_NAME_INVALID;
    std::string name = Utf16ToUtf8(component);
    // The limit applies to UTF-8 bytes, not characters: 100 characters of three bytes each make
    // 300, over a NAME_MAX of 255.
    if (name.size() > NAME_MAX) return STATUS_OBJECT_NAME_INVALID;
    components->push_back(std::move(name));
    if (end == std::u16string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return STATUS_SUCCESS;
}

// On success the caller owns `*dirFd`; on failure it is left untouched. With a single component
// the result is the drive directory itself.
NTSTATUS FileSystem::OpenParent(const std::vector<std::string>& components, int* dirFd) const {
  Fd dir(::open(drive_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (dir.get() < 0) return FromErrno(errno, STATUS_OBJECT_PATH_NOT_FOUND);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    std::string name = MatchName(dir.get(), components[i]);
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return STATUS_OBJECT_NAME_INVALID;  // a link could lead out of the drive
    }
    // Opening relative to the descriptor already held keeps the walk in the directory just
    // checked, and O_NOFOLLOW still refuses a link that takes the name's place after the check
    // above.
    int next = ::openat(dir.get(), name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
    if (next < 0) return FromErrno(errno, STATUS_OBJECT_PATH_NOT_FOUND);
    dir.reset(next);
  }
  *dirFd = dir.release();
  return STATUS_SUCCESS;
}

NTSTATUS FileSystem::Open(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess,
                          ULONG disposition, bool synchronous, std::shared_ptr<OpenFile>* out,
                          ULONG_PTR* information) {
  std::vector<std::string> components;
  NTSTATUS status = SplitDrivePath(path, &components);
  if (!NT_SUCCESS(status)) return status;

  OpenFile::Share share;
  // Execute access counts as reading for sharing, though by itself it does not ask for a readable
  // host descriptor below.
  share.read = (access & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
  share.write = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  share.remove = (access & DELETE) != 0;
  share.sharedRead = (shareAccess & FILE_SHARE_READ) != 0;
  share.sharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
  share.sharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
  // An open that asks for none of these, for example only for attributes, neither conflicts with
  // others nor is counted.
  const bool counted = share.read || share.write || share.remove;
  const bool truncate = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                        disposition == FILE_OVERWRITE_IF;
  // ftruncate needs a writable descriptor, so a truncating disposition opens the host file for
  // writing even when the caller asked for no write access.
  const bool hostWrite = share.write || truncate;
  const bool hostRead = (access & FILE_READ_DATA) != 0;
  int flags = O_NOFOLLOW | O_CLOEXEC | (hostWrite ? (hostRead ? O_RDWR : O_WRONLY) : O_RDONLY);

  std::lock_guard<std::mutex> guard(mutex_);
  int rawDir = -1;
  status = OpenParent(components, &rawDir);
  if (!NT_SUCCESS(status)) return status;
  // Takes ownership at once, so every return below closes the directory.
  Fd dir(rawDir);
  std::string name = MatchName(dir.get(), components.back());

  struct stat st;
  bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Only ENOENT means that the name is free; other errors must not lead on to creation.
  if (!exists && errno != ENOENT) return FromErrno(errno, STATUS_OBJECT_NAME_NOT_FOUND);
  Fd file;
  ULONG_PTR result;
  if (exists) {
    if (S_ISLNK(st.st_mode)) return STATUS_OBJECT_NAME_INVALID;  // could lead out of the drive
    if (S_ISDIR(st.st_mode)) return STATUS_FILE_IS_A_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return STATUS_ACCESS_DENIED;       // devices, pipes, sockets
    if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
    file.reset(::openat(dir.get(), name.c_str(), flags));
    result = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED
             : truncate                    ? FILE_OVERWRITTEN
                                           : FILE_OPENED;
  } else {
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // O_EXCL makes the open fail if the name has appeared since the lookup, so FILE_CREATED is
    // reported only for a file made here.
    file.reset(::openat(dir.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0600));
    // The mode asked for passes through the umask; make it exactly owner read and write.
    if (file.get() >= 0) ::fchmod(file.get(), 0600);
    result = FILE_CREATED;
  }
  if (file.get() < 0) return FromErrno(errno, STATUS_OBJECT_NAME_NOT_FOUND);
  // Asks the open descriptor rather than the name, so the identity is that of the file really
  // opened.
  if (::fstat(file.get(), &st) != 0) return FromErrno(errno, STATUS_IO_DEVICE_ERROR);
  const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};

  // Share access: the new open must share every access the others use, and the others must
  // share every access it asks for.
  if (counted) {
    auto it = shares_.find(id);
    if (it != shares_.end()) {
      const ShareCounts& c = it->second;
      // A shared count below `opens` means that at least one open withholds that access: with two
      // opens of which one shares reading, 1 < 2 refuses a new reader. The other tests look the
      // opposite way, at accesses in use that the newcomer does not share.
      if ((share.read && c.sharedRead < c.opens) || (share.write && c.sharedWrite < c.opens) ||
          (share.remove && c.sharedDelete < c.opens) || (c.readers != 0 && !share.sharedRead) ||
          (c.writers != 0 && !share.sharedWrite) || (c.deleters != 0 && !share.sharedDelete)) {
        return STATUS_SHARING_VIOLATION;
      }
    }
  }
  // Truncation waits until the share check has passed, so a refused open leaves the content
  // intact. A file just created is empty already.
  if (truncate && exists && ::ftruncate(file.get(), 0) != 0) {
    return FromErrno(errno, STATUS_IO_DEVICE_ERROR);
  }
  if (counted) {
    // Counting follows the last step that can return an error, so no failure status needs it
    // undone. The first open of a file creates a zeroed entry, and each flag adds 0 or 1.
    ShareCounts& c = shares_[id];
    c.opens++;
    c.readers += share.read;
    c.writers += share.write;
    c.deleters += share.remove;
    c.sharedRead += share.sharedRead;
    c.sharedWrite += share.sharedWrite;
    c.sharedDelete += share.sharedDelete;
  }
  // The descriptor passes to the OpenFile, whose destructor closes it. `*out` must not hold the
  // last reference to another counted file, whose destructor would need the mutex held here.
  out->reset(new OpenFile(*this, file.release(), id, access, share, counted, synchronous));
  *information = result;
  return STATUS_SUCCESS;
}

// Must mirror the additions in Open field by field, using the flags stored at the open; a mismatch
// would leave false conflicts or wrap the unsigned counts.
void FileSystem::Release(const OpenFile& file) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = shares_.find(file.id_);
  if (it == shares_.end()) return;
  ShareCounts& c = it->second;
  const OpenFile::Share& share = file.share_;
  c.opens--;
  c.readers -= share.read;
  c.writers -= share.write;
  c.deleters -= share.remove;
  c.sharedRead -= share.sharedRead;
  c.sharedWrite -= share.sharedWrite;
  c.sharedDelete -= share.sharedDelete;
  // Dropping the entry with its last open lets a later file with the same inode number start from
  // zero.
  if (c.opens == 0) shares_.erase(it);
}

std::size_t FileSystem::SharedOpens() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t n = 0;
  // Adds up opens, not files: one file opened twice counts as 2.
  for (const auto& [id, counts] : shares_) n += counts.opens;
  return n;
}

// Takes no lock, so it may run during opens and writes and see a file partly written.
std::optional<std::string> FileSystem::ReadFile(std::string_view path) const {
  std::u16string wide;
  std::vector<std::string> components;
  if (!Utf8ToUtf16(path, &wide) || !NT_SUCCESS(SplitDrivePath(wide, &components))) {
    return std::nullopt;
  }
  int rawDir = -1;
  if (!NT_SUCCESS(OpenParent(components, &rawDir))) return std::nullopt;
  Fd dir(rawDir);
  std::string name = MatchName(dir.get(), components.back());
  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  // Checks the type on the open descriptor, so a directory, which can be opened read-only, is
  // refused here.
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards what was gathered, so a caller never gets a shortened file as the
    // whole content.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace platform
