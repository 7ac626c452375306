#include "download/output_file.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QSocketNotifier>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "download/film_logic.h"
#include "net/fetch.h"

namespace download {
namespace {
// Written out in pieces that are still in the CPU's cache when the kernel copies them: a
// 256 KiB piece made each byte's write cost about three times as much.
constexpr std::size_t kBufferSize = 64 * 1024;
// Writing to the disk is started every 8 MiB, so that little is left for the final sync; a
// sync (a journal commit) costs more than the writing it waits for: one per 32 MiB.
constexpr std::uint64_t kWritebackStep = 8 * 1024 * 1024;
std::uint64_t syncStep = 32 * 1024 * 1024;

const char kMarkName[] = "user.zelvo.work";
constexpr std::size_t kMarkLimit = 4096;  // what every file system with attributes takes
const QByteArray kMarkKind = "zelvo-work 3";

struct Mark {
  QByteArray key;
  std::uint64_t length = 0;
  QByteArray payload;
};

// A mark of an earlier kind vouches for nothing: never continued.
std::optional<Mark> readMark(int fd) {
  char bytes[kMarkLimit];
  const ssize_t n = ::fgetxattr(fd, kMarkName, bytes, sizeof bytes);
  if (n <= 0) return std::nullopt;
  const QByteArray text(bytes, qsizetype(n));
  QList<QByteArray> lines = text.split('\n');
  if (lines.size() < 4 || lines[0] != kMarkKind || !lines[1].startsWith("key ") ||
      !lines[2].startsWith("len "))
    return std::nullopt;
  const std::optional<std::uint64_t> length = net::decimal(lines[2].mid(4));
  if (!length) return std::nullopt;
  const qsizetype head = lines[0].size() + lines[1].size() + lines[2].size() + 3;
  return Mark{QByteArray::fromHex(lines[1].mid(4)), *length, text.mid(head)};
}

}  // namespace

struct OutputFile::Descriptor {
  explicit Descriptor(int n) : fd(n) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Tells the caller's event loop that a sync ended.
struct OutputFile::Wake {
  Wake() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    if (fd >= 0) (void)!::read(fd, &count, sizeof count);
  }
  int fd;
};

// One sync (or a start of writing) beside the caller; it keeps the file open until it ends.
struct OutputFile::Job {
  std::shared_ptr<Descriptor> file;
  std::shared_ptr<Wake> wake;
  enum Kind { Writeback, Data, Full } kind = Data;
  std::uint64_t from = 0;    // Writeback: the bytes to start writing
  std::uint64_t covers = 0;  // what was written when it started
  bool ok = false;
  std::atomic<bool> done{false};

  void run() {
    const int fd = file->fd;
    if (kind == Writeback)
      ok = ::sync_file_range(fd, off_t(from), off_t(covers - from), SYNC_FILE_RANGE_WRITE) == 0;
    else
      ok = (kind == Full ? ::fsync(fd) : ::fdatasync(fd)) == 0;
    done.store(true, std::memory_order_release);
    if (wake) wake->signal();
  }
};

namespace {
OutputFile::Syncs syncs = OutputFile::Syncs::Beside;
std::vector<std::shared_ptr<OutputFile::Job>>& heldSyncs() {
  static std::vector<std::shared_ptr<OutputFile::Job>> held;
  return held;
}
}  // namespace

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() { close(); }

void OutputFile::setSyncsForTests(std::uint64_t step, Syncs how) {
  syncStep = step;
  syncs = how;
}

void OutputFile::releaseHeldSyncsForTests() {
  std::vector<std::shared_ptr<Job>> held;
  held.swap(heldSyncs());
  for (const auto& job : held) job->run();
}

bool OutputFile::isOpen() const { return fd_ && fd_->fd >= 0; }

std::uint64_t OutputFile::size() const {
  return std::max(written_, bufferAt_ + std::uint64_t(buffer_.size()));
}

OutputFile::Opened OutputFile::refuse() {
  close();
  return Opened::Refused;
}

OutputFile::Opened OutputFile::open(const QString& folder, const QString& fileName,
                                    const QByteArray& key, Found* found) {
  // A file size limit must end in a write error, not in the end of the program.
  static const bool sizeSignalIgnored = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  (void)sizeSignalIgnored;
  close();
  key_ = key;
  finalName_ = QFile::encodeName(fileName);
  workName_ = QFile::encodeName(workFileName(fileName));
  // Names are resolved inside this folder only (the names carry no '/').
  dirFd_ = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0 || finalName_.contains('/') || workName_.contains('/')) return refuse();
  struct stat st {};
  if (::fstatat(dirFd_, finalName_.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode))
    return refuse();
  // Without the right to add and rename names here, nothing is worth fetching.
  if (::faccessat(dirFd_, ".", W_OK | X_OK, AT_EACCESS) != 0) return refuse();
  if (::fstatat(dirFd_, workName_.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT && createFresh() ? Opened::Fresh : refuse();
  if (st.st_uid != ::geteuid() || S_ISDIR(st.st_mode)) return refuse();
  if (S_ISREG(st.st_mode)) {
    const Opened kept = keep(st.st_dev, st.st_ino, found);
    if (kept != Opened::Fresh) return kept;
  }
  // Not this film's work file: its name goes (still locked, when it is a file), and whatever
  // else the name led to stays as it was.
  const bool removed = ::unlinkat(dirFd_, workName_.constData(), 0) == 0;
  fd_.reset();
  return removed && createFresh() ? Opened::Fresh : refuse();
}

OutputFile::Opened OutputFile::keep(std::uint64_t device, std::uint64_t inode, Found* found) {
  // O_NONBLOCK: a FIFO put there meanwhile cannot hang the open.
  const int fd =
      ::openat(dirFd_, workName_.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  fd_ = std::make_shared<Descriptor>(fd);
  struct stat mine {};
  if (fd < 0 || ::fstat(fd, &mine) != 0 || mine.st_ino != inode || mine.st_dev != device)
    return refuse();
  const std::optional<Mark> mark = readMark(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK) {
    const bool held = errno == EWOULDBLOCK;  // another download writes it
    const bool same = mark && mark->key == key_;
    fd_.reset();  // before close() could flush into it
    refuse();
    return !held ? Opened::Refused : same ? Opened::Busy : Opened::BusyOther;
  }
  if (key_.isEmpty() || mine.st_nlink != 1 || !mark || mark->key != key_) return Opened::Fresh;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  written_ = bufferAt_ = nudgedAt_ = std::uint64_t(mine.st_size);
  // A file shorter than the mark's length: the mark never vouches for what comes there.
  durable_ = std::min(written_, mark->length);
  lowest_ = UINT64_MAX;
  lost_ = false;
  job_.reset();
  buffer_.reserve(kBufferSize);
  if (found) *found = {mark->payload, durable_};
  return Opened::Kept;
}

bool OutputFile::createFresh() {
  const int fd = ::openat(dirFd_, workName_.constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  fd_ = std::make_shared<Descriptor>(fd);
  // Where the file system has no locks (some network shares), the film still downloads.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK) {
    ::unlinkat(dirFd_, workName_.constData(), 0);
    fd_.reset();
    return false;
  }
  written_ = bufferAt_ = durable_ = nudgedAt_ = 0;
  lowest_ = UINT64_MAX;
  lost_ = false;
  job_.reset();
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  // Without attributes the file works all the same; it just cannot be continued later.
  if (!key_.isEmpty()) writeMark();
  return true;
}

bool OutputFile::startOver() {
  if (!isOpen()) return false;
  buffer_.clear();
  if (stillNamed()) ::unlinkat(dirFd_, workName_.constData(), 0);
  ::flock(fd_->fd, LOCK_UN);
  fd_.reset();
  return createFresh();
}

bool OutputFile::writeMark() {
  if (!isOpen() || key_.isEmpty()) return false;
  const QByteArray head = kMarkKind + "\nkey " + key_.toHex() + "\nlen " +
                          QByteArray::number(qulonglong(durable_)) + '\n';
  const QByteArray bytes = head + (payload_ ? payload_() : QByteArray());
  // Where the file system refuses it, the film still downloads; it just cannot be continued
  // (an older mark that no longer fits the file is never trusted).
  if (std::size_t(bytes.size()) > kMarkLimit ||
      ::fsetxattr(fd_->fd, kMarkName, bytes.constData(), std::size_t(bytes.size()), 0) != 0)
    ::fremovexattr(fd_->fd, kMarkName);
  return true;
}

void OutputFile::lowerDurable(std::uint64_t offset) {
  lowest_ = std::min(lowest_, offset);
  if (offset >= durable_) return;
  durable_ = offset;
  writeMark();  // before anything reaches those bytes
}

bool OutputFile::writeAt(std::uint64_t offset, const char* data, std::size_t size) {
  if (!isOpen() || offset > this->size()) return false;
  lowerDurable(offset);
  if (!buffer_.empty() && offset != bufferAt_ + buffer_.size() && !flush()) return false;
  if (buffer_.empty()) bufferAt_ = offset;
  // Whole buffers go out, so where the file is written does not depend on how reads arrive.
  while (size > 0) {
    const std::size_t take = std::min(size, kBufferSize - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    size -= take;
    if (buffer_.size() == kBufferSize && !flush()) return false;
  }
  return true;
}

bool OutputFile::rawWrite(std::uint64_t offset, const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pwrite(fd_->fd, data + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += std::size_t(got);
  }
  written_ = std::max(written_, offset + done);
  // Keep what did not reach the disk out of the count; the caller reports it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(done));
  bufferAt_ += done;
  return done == n;
}

bool OutputFile::flush() {
  if (!isOpen()) return false;
  if (!buffer_.empty() && !rawWrite(bufferAt_, buffer_.data(), buffer_.size())) return false;
  collect();
  if (job_ || lost_) return true;  // after a failed sync, none vouches for more until the cut
  // Now and then a sync, so that the mark can vouch for more; between them, writing started.
  if (written_ - std::min(durable_, written_) >= syncStep) {
    startJob(Job::Data);
  } else if (written_ >= nudgedAt_ + kWritebackStep) {
    startJob(Job::Writeback, nudgedAt_);
    nudgedAt_ = written_;
  }
  return true;
}

void OutputFile::startJob(int kind, std::uint64_t from) {
  job_ = std::make_shared<Job>();
  job_->kind = Job::Kind(kind);
  job_->file = fd_;
  job_->from = from;
  job_->covers = written_;
  if (kind != Job::Writeback) lowest_ = UINT64_MAX;
  if (syncs == Syncs::Inline) {
    job_->run();
    return collect();
  }
  if (!wake_) wake_ = std::make_shared<Wake>();
  job_->wake = wake_;
  if (syncs == Syncs::Held) return heldSyncs().push_back(job_);
  // Its end is an event of this thread's loop, where there is one.
  if (!notifier_ && wake_->fd >= 0 && QAbstractEventDispatcher::instance()) {
    notifier_ = std::make_unique<QSocketNotifier>(wake_->fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      wake_->drain();
      collect();
    });
  }
  try {
    std::thread([job = job_] { job->run(); }).detach();
  } catch (...) {
    job_.reset();  // no thread: no sync now; the mark vouches for what it did
  }
}

void OutputFile::syncSoon() {
  if (!isOpen() || !flush() || job_ || lost_) return;
  startJob(Job::Full);
}

void OutputFile::collect() {
  if (!job_ || !job_->done.load(std::memory_order_acquire)) return;
  const std::shared_ptr<Job> job = std::move(job_);
  if (job->kind == Job::Writeback || lost_) return;
  if (!job->ok) {
    lost_ = true;  // its pages may be gone, whatever a later sync says
    return;
  }
  // It vouches only for what was written before it started and not written since.
  const std::uint64_t covered = std::min(job->covers, lowest_);
  if (covered <= durable_ || fd_ != job->file) return;
  durable_ = covered;
  writeMark();
}

bool OutputFile::stillNamed() const {
  struct stat mine {
  }, named{};
  return ::fstat(fd_->fd, &mine) == 0 &&
         ::fstatat(dirFd_, workName_.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && mine.st_nlink == 1;
}

QByteArray OutputFile::readAt(std::uint64_t offset, std::size_t n) const {
  QByteArray out(qsizetype(n), '\0');
  std::size_t done = 0;
  while (isOpen() && done < n) {
    const ssize_t got = ::pread(fd_->fd, out.data() + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += std::size_t(got);
  }
  out.truncate(qsizetype(done));
  return out;
}

bool OutputFile::commit() {
  if (!isOpen() || !flush() || lost_ || durable_ != written_) return false;
  // The work file must still be the one written: not removed, replaced or linked.
  if (!stillNamed()) return false;
  if (::renameat(dirFd_, workName_.constData(), dirFd_, finalName_.constData()) != 0) return false;
  ::fremovexattr(fd_->fd, kMarkName);  // a complete film is no work file
  // The new name itself goes to the disk beside the caller.
  const int dir = ::dup(dirFd_);
  if (dir >= 0) {
    try {
      std::thread([dir] {
        ::fsync(dir);
        ::close(dir);
      }).detach();
    } catch (...) {
      ::close(dir);
    }
  }
  return close();
}

bool OutputFile::truncate(std::uint64_t length) {
  if (!isOpen() || length > size()) return false;
  if (!buffer_.empty()) {
    // What the buffer holds below the cut still goes out; the rest never will.
    buffer_.resize(length > bufferAt_ ? std::min<std::size_t>(buffer_.size(), length - bufferAt_)
                                      : 0);
    if (!flush()) return false;
  }
  if (length >= written_) return true;
  lowerDurable(length);
  if (::ftruncate(fd_->fd, off_t(length)) != 0) return false;
  written_ = bufferAt_ = length;
  nudgedAt_ = std::min(nudgedAt_, length);
  return true;
}

bool OutputFile::close() {
  bool ok = true;
  if (isOpen()) {
    ok = flush();
    collect();
    ::flock(fd_->fd, LOCK_UN);  // at once, though a sync still running keeps the file open
  }
  fd_.reset();
  job_.reset();
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
  buffer_.clear();
  written_ = bufferAt_ = durable_ = 0;
  return ok;
}

void OutputFile::abandon() {
  // Not even the mark: on a disk that hangs, a change of metadata may wait for it too.
  buffer_.clear();
}

QByteArray workKey(const QString& identifier, const QString& fileName, const QStringList& urls) {
  QCryptographicHash h(QCryptographicHash::Sha256);
  h.addData(identifier.toUtf8() + '\0' + fileName.toUtf8() + '\0');
  for (const QString& url : urls) h.addData(url.toUtf8() + '\n');
  return h.result();
}

}  // namespace download
