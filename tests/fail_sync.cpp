// Preloaded into a stop_child process: syncs of files to the disk fail, as on a disk that
// reports an I/O error (ZELVO_TEST_FAILING_SYNCS: "all", or how many of the first ones), or
// never end (ZELVO_TEST_HANGING_SYNCS set: a disk that never answers); with
// ZELVO_TEST_NO_LOCKS set, file locks fail as on a file system without them.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace {
std::atomic<long> failing{-1};  // -1: not read yet; -2: every one

bool failsNow() {
  long left = failing.load();
  if (left == -1) {
    const char* n = std::getenv("ZELVO_TEST_FAILING_SYNCS");
    failing = left = !n ? 0 : std::string(n) == "all" ? -2 : std::atol(n);
  }
  while (left > 0 && !failing.compare_exchange_weak(left, left - 1)) {
  }
  return left == -2 || left > 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

void hangIfAsked() {
  if (std::getenv("ZELVO_TEST_HANGING_SYNCS"))
    for (;;) ::pause();
}

extern "C" int fsync(int fd) {
  hangIfAsked();
  if (!failsNow()) return real<int (*)(int)>("fsync")(fd);
  errno = EIO;
  return -1;
}

extern "C" int fdatasync(int fd) {
  hangIfAsked();
  if (!failsNow()) return real<int (*)(int)>("fdatasync")(fd);
  errno = EIO;
  return -1;
}

extern "C" int flock(int fd, int operation) {
  if (!std::getenv("ZELVO_TEST_NO_LOCKS")) return real<int (*)(int, int)>("flock")(fd, operation);
  errno = ENOLCK;
  return -1;
}
