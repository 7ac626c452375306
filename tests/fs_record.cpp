// Preloaded into a stop_child process: records the file system calls it makes in the folder
// ZELVO_RECORD_DIR names (opens, writes with their bytes, cuts, syncs as they begin and end,
// extended attributes, renames, removals) into the file ZELVO_RECORD_LOG, one record each, in
// the order they happened, for tests/fault_crash_test.cpp to replay as a crash may leave them.
// A record: kind (1 byte), file descriptor (4), offset or result (8), then a length (8) and
// that many bytes (a name, the data, the attribute's value).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "tests/fs_record.h"

namespace {

std::mutex mu;
int logFd = -1;
std::set<int> dirs;   // the folder, opened
std::set<int> files;  // files opened in it

template <class F>
F real(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool recording() {
  static const bool on = [] {
    const char* path = std::getenv("ZELVO_RECORD_LOG");
    if (!path) return false;
    logFd = real<int (*)(const char*, int, ...)>("open")(
        path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return logFd >= 0;
  }();
  return on;
}

void put(fsrecord::Kind kind, int fd, std::int64_t value, const void* data, std::uint64_t n) {
  char head[21];
  head[0] = char(kind);
  std::memcpy(head + 1, &fd, 4);
  std::memcpy(head + 5, &value, 8);
  std::memcpy(head + 13, &n, 8);
  const auto write = real<ssize_t (*)(int, const void*, size_t)>("write");
  write(logFd, head, sizeof head);
  for (std::uint64_t done = 0; done < n;) {
    const ssize_t got = write(logFd, static_cast<const char*>(data) + done, n - done);
    if (got <= 0) return;
    done += std::uint64_t(got);
  }
}

void record(fsrecord::Kind kind, int fd, std::int64_t value, const void* data = nullptr,
            std::uint64_t n = 0) {
  std::lock_guard<std::mutex> lock(mu);
  put(kind, fd, value, data, n);
}

bool isFile(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  return files.count(fd) > 0;
}

bool isDir(int fd) {
  std::lock_guard<std::mutex> lock(mu);
  return dirs.count(fd) > 0;
}

// A sync, recorded as it begins and as it ends (its result), so that writes made meanwhile
// show as not covered by it.
int synced(const char* name, int fd) {
  const auto sync = real<int (*)(int)>(name);
  if (!recording() || !isFile(fd)) return sync(fd);
  static std::int64_t tokens = 0;
  std::int64_t token;
  {
    std::lock_guard<std::mutex> lock(mu);
    token = ++tokens;
    put(fsrecord::SyncBegin, fd, token, nullptr, 0);
  }
  const int result = sync(fd);
  record(fsrecord::SyncEnd, fd, result == 0 ? token : -token);
  return result;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(args, int)) : 0;
  va_end(args);
  const int fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  const char* dir = std::getenv("ZELVO_RECORD_DIR");
  if (fd >= 0 && recording() && dir && (flags & O_DIRECTORY) && std::strcmp(path, dir) == 0) {
    std::lock_guard<std::mutex> lock(mu);
    dirs.insert(fd);
  }
  return fd;
}

extern "C" int openat(int dirfd, const char* name, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(args, int)) : 0;
  va_end(args);
  const int fd = real<int (*)(int, const char*, int, ...)>("openat")(dirfd, name, flags, mode);
  if (fd >= 0 && recording() && isDir(dirfd)) {
    std::lock_guard<std::mutex> lock(mu);
    files.insert(fd);
    put((flags & O_CREAT) ? fsrecord::Create : fsrecord::Open, fd, 0, name, std::strlen(name));
  }
  return fd;
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  const ssize_t done =
      real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, n, offset);
  if (done > 0 && recording() && isFile(fd))
    record(fsrecord::Write, fd, offset, data, std::uint64_t(done));
  return done;
}

extern "C" int ftruncate(int fd, off_t length) {
  const int result = real<int (*)(int, off_t)>("ftruncate")(fd, length);
  if (result == 0 && recording() && isFile(fd)) record(fsrecord::Truncate, fd, length);
  return result;
}

extern "C" int fsync(int fd) { return synced("fsync", fd); }
extern "C" int fdatasync(int fd) { return synced("fdatasync", fd); }

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t n, int flags) {
  const int result = real<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(
      fd, name, value, n, flags);
  if (result == 0 && recording() && isFile(fd)) record(fsrecord::SetMark, fd, 0, value, n);
  return result;
}

extern "C" int fremovexattr(int fd, const char* name) {
  const int result = real<int (*)(int, const char*)>("fremovexattr")(fd, name);
  if (result == 0 && recording() && isFile(fd)) record(fsrecord::RemoveMark, fd, 0);
  return result;
}

extern "C" int renameat(int from, const char* a, int to, const char* b) {
  const int result = real<int (*)(int, const char*, int, const char*)>("renameat")(from, a, to, b);
  if (result == 0 && recording() && isDir(from) && isDir(to)) {
    const std::string names = std::string(a) + '\0' + b;
    record(fsrecord::Rename, -1, 0, names.data(), names.size());
  }
  return result;
}

extern "C" int unlinkat(int dirfd, const char* name, int flags) {
  const int result = real<int (*)(int, const char*, int)>("unlinkat")(dirfd, name, flags);
  if (result == 0 && recording() && isDir(dirfd))
    record(fsrecord::Remove, -1, 0, name, std::strlen(name));
  return result;
}

extern "C" int close(int fd) {
  if (recording()) {
    std::lock_guard<std::mutex> lock(mu);
    if (files.erase(fd)) put(fsrecord::Close, fd, 0, nullptr, 0);
    dirs.erase(fd);
  }
  return real<int (*)(int)>("close")(fd);
}
