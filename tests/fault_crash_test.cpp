// The project's own crash test: the file system calls of a few downloads are recorded (a
// library preloaded into the stop child), every state a crash may leave of them is built under
// a model of a journaling file system, and the program is started again on each. The model:
// metadata (names, lengths, the mark) kept in the order it was changed; data no finished sync
// covers kept as none, the first half, all of it, or zeros; a sync covers the data written
// before it began. "Kész" must be the whole film; otherwise the final name is as it was (an
// earlier copy there stays); nothing crashes or hangs. ZELVO_CRASH_STATES=all (scripts/test
// --stress) starts the program on every state; otherwise on a sample of each download's.
#include <sys/xattr.h>
#include <QCryptographicHash>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "tests/fault_fixture.h"
#include "tests/fs_record.h"
#include "tests/stop_harness.h"

namespace {

struct Event {
  fsrecord::Kind kind;
  int fd;
  std::int64_t value;
  std::string data;
};

std::vector<Event> readLog(const QString& path) {
  QFile file(path);
  std::vector<Event> log;
  if (!file.open(QIODevice::ReadOnly)) return log;
  const QByteArray all = file.readAll();
  for (qsizetype at = 0; at + 21 <= all.size();) {
    Event e{fsrecord::Kind(all[at]), 0, 0, {}};
    std::uint64_t n = 0;
    std::memcpy(&e.fd, all.constData() + at + 1, 4);
    std::memcpy(&e.value, all.constData() + at + 5, 8);
    std::memcpy(&n, all.constData() + at + 13, 8);
    e.data.assign(all.constData() + at + 21, std::size_t(n));
    log.push_back(std::move(e));
    at += 21 + qsizetype(n);
  }
  return log;
}

// A file of the folder: its bytes and its mark (extended attribute).
struct File {
  std::string bytes;
  std::optional<std::string> mark;
  bool operator==(const File& o) const { return bytes == o.bytes && mark == o.mark; }
};
using Folder = std::map<std::string, File>;

Folder readFolder(const QString& path) {
  Folder out;
  for (const QString& name : QDir(path).entryList(QDir::Files | QDir::Hidden)) {
    const QByteArray full = QFile::encodeName(path + '/' + name);
    QFile f(path + '/' + name);
    if (!f.open(QIODevice::ReadOnly)) continue;
    File file{f.readAll().toStdString(), {}};
    char mark[4096];
    const ssize_t n = ::getxattr(full.constData(), "user.zelvo.work", mark, sizeof mark);
    if (n > 0) file.mark = std::string(mark, std::size_t(n));
    out[name.toStdString()] = file;
  }
  return out;
}

void writeFolder(const QString& path, const Folder& folder) {
  QDir dir(path);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) dir.remove(name);
  for (const auto& [name, file] : folder) {
    const QString full = path + '/' + QString::fromStdString(name);
    QFile f(full);
    if (!f.open(QIODevice::WriteOnly)) continue;
    f.write(file.bytes.data(), qint64(file.bytes.size()));
    f.close();
    if (file.mark)
      ::setxattr(QFile::encodeName(full).constData(), "user.zelvo.work", file.mark->data(),
                 file.mark->size(), 0);
  }
}

enum class Unsynced { None, Half, All, Zeros };

// Which file each event is about, in the order files appear (those of start first).
std::vector<std::size_t> filesOf(const std::vector<Event>& log, const Folder& start) {
  std::map<std::string, std::size_t> names;
  std::size_t files = 0;
  for (const auto& entry : start) names[entry.first] = files++;
  std::map<int, std::size_t> fds;
  std::vector<std::size_t> of(log.size(), SIZE_MAX);
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Event& e = log[i];
    if (e.kind == fsrecord::Create) names[e.data] = files++;
    if (e.kind == fsrecord::Create || e.kind == fsrecord::Open) fds[e.fd] = names[e.data];
    if (e.kind == fsrecord::Rename) {
      const std::string from = e.data.substr(0, e.data.find('\0'));
      names[e.data.substr(from.size() + 1)] = names[from];
      names.erase(from);
    }
    if (e.kind == fsrecord::Remove) names.erase(e.data);
    if (e.fd >= 0 && fds.count(e.fd)) of[i] = fds[e.fd];
    if (e.kind == fsrecord::Close) fds.erase(e.fd);
  }
  return of;
}

// What the folder holds after a crash right before event k of the log, the folder having
// held start before the first.
Folder crashState(const std::vector<Event>& log, std::size_t k, Unsynced how, const Folder& start) {
  const std::vector<std::size_t> of = filesOf(log, start);
  // A write is covered once a sync of its file that began after it has ended well, before k.
  std::map<std::int64_t, std::size_t> began;
  std::set<std::size_t> covered;
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < k; ++i) {
    const Event& e = log[i];
    if (e.kind == fsrecord::SyncBegin) began[e.value] = i;
    if (e.kind == fsrecord::Write) writes.push_back(i);
    if (e.kind != fsrecord::SyncEnd || e.value < 0) continue;
    for (const std::size_t w : writes)
      if (w < began[e.value] && of[w] == of[i]) covered.insert(w);
  }
  const std::size_t unsynced = writes.size() - covered.size();
  std::size_t seen = 0;
  std::vector<File> files;
  std::map<std::string, std::size_t> bound;
  for (const auto& [name, file] : start) bound[name] = files.size(), files.push_back(file);
  for (std::size_t i = 0; i < k; ++i) {
    const Event& e = log[i];
    if (e.kind == fsrecord::Create) bound[e.data] = files.size(), files.push_back({});
    if (e.kind == fsrecord::Rename) {
      const std::string from = e.data.substr(0, e.data.find('\0'));
      bound[e.data.substr(from.size() + 1)] = bound[from];
      bound.erase(from);
    }
    if (e.kind == fsrecord::Remove) bound.erase(e.data);
    if (of[i] == SIZE_MAX) continue;
    File& f = files[of[i]];
    if (e.kind == fsrecord::Truncate) f.bytes.resize(std::size_t(e.value), '\0');
    if (e.kind == fsrecord::SetMark) f.mark = e.data;
    if (e.kind == fsrecord::RemoveMark) f.mark.reset();
    if (e.kind != fsrecord::Write) continue;
    const bool synced = covered.count(i) > 0;
    if (!synced && (how == Unsynced::None || (how == Unsynced::Half && seen++ >= unsynced / 2)))
      continue;
    const std::size_t at = std::size_t(e.value);
    if (f.bytes.size() < at + e.data.size()) f.bytes.resize(at + e.data.size(), '\0');
    const bool zeros = how == Unsynced::Zeros && !synced;
    f.bytes.replace(at, e.data.size(), zeros ? std::string(e.data.size(), '\0') : e.data);
  }
  Folder out;
  for (const auto& [name, index] : bound) out[name] = files[index];
  return out;
}

// The bytes a request of the log asked the host for (the size query only reads its head).
std::uint64_t askedBytes(const service::LoggedRequest& r, std::uint64_t slice, bool sizeQuery) {
  const std::optional<std::string> range = r.header("Range");
  if (!range) return sizeQuery ? 0 : slice;
  const std::uint64_t first = std::stoull(range->substr(6));
  const std::string last = range->substr(range->find('-') + 1);
  return (last.empty() ? slice : std::stoull(last) + 1) - first;
}

class CrashTest : public FaultTest {
 protected:
  // The film: four slices with strong validators, whose proofs trust the mark the most.
  service::FilmSpec film() const {
    service::FilmSpec f =
        service::makeFilm("osszeomlas", "Összeomlás", {200000, 200000, 200000, 200000});
    f.validator = service::Validator::ETag;
    return f;
  }
  // One download in the stop child with its calls recorded; the folder as it started.
  std::vector<Event> record(const QString& dir, const QStringList& options, Folder& started) {
    started = readFolder(dir);
    const QString logPath = QDir(dir).filePath(QStringLiteral("../calls.log"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FS_RECORD_PATH));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + ":verify_asan_link_order=0");
    env.insert(QStringLiteral("ZELVO_RECORD_DIR"), dir);
    env.insert(QStringLiteral("ZELVO_RECORD_LOG"), logPath);
    const ChildRun run = runStopChild(host, dir, QStringLiteral("osszeomlas"),
                                      options + QStringList{QStringLiteral("syncs=65536")}, env);
    EXPECT_TRUE(run.code == 0 || !run.exited) << run.out.toStdString();
    return readLog(logPath);
  }
  // The program started again on every state (or a sample) a crash may leave of the log.
  void startOnEveryState(const char* name, const std::vector<Event>& log, const Folder& start) {
    SCOPED_TRACE(name);
    const service::FilmSpec f = film();
    const std::string whole = service::filmContent(f);
    std::map<QByteArray, std::pair<Folder, std::uint64_t>> states;  // by content: it, minimum
    for (std::size_t k = 0; k <= log.size(); ++k)
      for (const Unsynced how : {Unsynced::None, Unsynced::Half, Unsynced::All, Unsynced::Zeros}) {
        const Folder state = crashState(log, k, how, start);
        QCryptographicHash h(QCryptographicHash::Sha256);
        for (const auto& [n, file] : state)
          h.addData(
              QByteArray::fromStdString(n + '\0' + file.bytes + '\0' + file.mark.value_or("-")));
        // What a perfect client keeps: the film's first bytes that a sync put on the disk.
        const auto synced = crashState(log, k, Unsynced::None, start);
        const auto part =
            synced.find(fileNameOf(QString::fromStdString(f.name)).toStdString() + ".part");
        std::uint64_t keep = 0;
        if (part != synced.end())
          while (keep < part->second.bytes.size() && keep < whole.size() &&
                 part->second.bytes[keep] == whole[keep])
            ++keep;
        states.emplace(h.result(), std::make_pair(state, whole.size() - keep));
      }
    const char* all = std::getenv("ZELVO_CRASH_STATES");
    std::vector<const std::pair<Folder, std::uint64_t>*> chosen;
    for (const auto& entry : states) chosen.push_back(&entry.second);
    std::shuffle(chosen.begin(), chosen.end(), std::mt19937(20261211));
    if (!(all && std::string(all) == "all") && chosen.size() > 24) chosen.resize(24);
    std::uint64_t fetched = 0, least = 0, finished = 0;
    const std::string finalName = fileNameOf(QString::fromStdString(f.name)).toStdString();
    for (const auto* state : chosen) {
      watchdog_.kick();
      writeFolder(folder.path(), state->first);
      server.clearLog();
      reopenOn(QString::fromStdString(host));
      startWith(QString::fromStdString(f.id));
      const Folder after = readFolder(folder.path());
      const auto final = after.find(finalName);
      const auto before = state->first.find(finalName);
      if (w->info->text() == QStringLiteral("Kész: ") + QString::fromStdString(f.name) + ".mpg") {
        ++finished;
        EXPECT_TRUE(final != after.end() && final->second.bytes == whole);
      } else {
        EXPECT_EQ(final == after.end(), before == state->first.end());
        if (final != after.end() && before != state->first.end()) {
          EXPECT_TRUE(final->second.bytes == before->second.bytes);
        }
      }
      bool sizeQuery = true;
      for (const service::LoggedRequest& r : server.requests())
        for (std::size_t i = 0; i < f.slices.size(); ++i)
          if (r.target == sliceTarget(f, i)) {
            fetched += askedBytes(r, f.slices[i].size, i == 0 && std::exchange(sizeQuery, false));
          }
      least += state->second;
      if (HasFailure()) return;
    }
    std::printf(
        "%s: %zu crash states of %zu calls, %zu started again (%llu \"Kész\"): %llu bytes "
        "fetched again, at least %llu\n",
        name, states.size(), log.size(), chosen.size(), static_cast<unsigned long long>(finished),
        static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(least));
  }
};

// Plain, stopped, killed, then resumed from the stopped one's work file: each crosses syncs
// that run beside the download.
TEST_F(CrashTest, EveryStateACrashLeavesGivesTheFilmOrLeavesTheFinalNameAsItWas) {
  server.addFilm(film());
  QTemporaryDir scratch;
  const QString dir = scratch.filePath(QStringLiteral("films"));
  ASSERT_TRUE(QDir().mkpath(dir));
  {
    QFile earlier(dir + '/' + fileNameOf(QString::fromStdString(film().name)));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier copy");
  }
  const Folder fresh = readFolder(dir);
  Folder started;
  const auto posted = [](const char* way, const char* at) {
    return QStringList{QStringLiteral("stop=") + way, QStringLiteral("at=") + at,
                       QStringLiteral("posted")};
  };
  const std::vector<Event> killed = record(dir, posted("kill", "received 450000"), started);
  startOnEveryState("killed", killed, started);
  writeFolder(dir, fresh);
  const std::vector<Event> stopped = record(dir, posted("click", "received 450000"), started);
  startOnEveryState("stopped", stopped, started);
  const std::vector<Event> resumed = record(dir, {}, started);  // from the stopped one's file
  ASSERT_TRUE(started.size() == 2) << "a work file beside the earlier copy";
  startOnEveryState("resumed", resumed, started);
  writeFolder(dir, fresh);
  const std::vector<Event> plain = record(dir, {}, started);
  startOnEveryState("plain", plain, started);
}

}  // namespace
