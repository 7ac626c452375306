// Preloaded into a stopped client by film_bench: every sync to the disk takes a second, as on
// a slow USB stick or a network share, then does its work.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
void slowly() { ::usleep(1000 * 1000); }
}  // namespace

extern "C" int fsync(int fd) {
  slowly();
  return real<int (*)(int)>("fsync")(fd);
}
extern "C" int fdatasync(int fd) {
  slowly();
  return real<int (*)(int)>("fdatasync")(fd);
}
extern "C" int sync_file_range(int fd, off64_t from, off64_t n, unsigned int flags) {
  slowly();
  return real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range")(fd, from, n, flags);
}
