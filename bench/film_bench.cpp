// Film download through the real window (offscreen, or on an Xvfb display; a real click on
// "Start!") next to curl -0 fetching the same slices into one file, alternated in one run.
//
//   film_bench run SLICE_ROOT NGINX_PORT [--capped PORT] [--baseline FILM_BENCH] [--big]
//                  [--runs N] [--catalogue-only | --films-only | --resume-only] [--film ID]
//                  [--xvfb]
//       SLICE_ROOT/<film>/<i> are the slice files that nginx serves on NGINX_PORT, and
//       capped at a real host's speed per connection on PORT. FILM_BENCH: the film_bench
//       of another build, whose client runs alternately with this one's ("before").
//       --xvfb: the clients' windows on a display of their own Xvfb, whose CPU is counted
//       for each client run.
//   film_bench client HOST FOLDER ID [N [close] [held]]
//       child: one download, prints its figures; N: stopped with "Állj!" (or by closing the
//       window) once N bytes are in, every sync held back with "held"
//   film_bench catalogue HOST ROWS [ID]   (child: one catalogue load, or one film record)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "download/film_logic.h"
#include "download/output_file.h"
#include "net/wininet.h"
#include "service/service.h"
#include "ui/catalogue_view.h"
#include "ui/form1.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t MiB = 1024 * 1024;

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double cpuSeconds(const rusage& u) { return seconds(u.ru_utime) + seconds(u.ru_stime); }

long peakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// How late an event posted every 10 ms from another thread is handled: a click's delay.
class Lateness : public QObject {
 public:
  struct Stamp : QEvent {
    explicit Stamp(Clock::time_point t) : QEvent(QEvent::User), posted(t) {}
    Clock::time_point posted;
  };
  void start() {
    running_ = true;
    poster_ = std::thread([this] {
      while (running_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::postEvent(this, new Stamp(Clock::now()));
      }
    });
  }
  void stop() {
    running_ = false;
    if (poster_.joinable()) poster_.join();
    QCoreApplication::removePostedEvents(this);
  }
  std::vector<double> ms;

 protected:
  void customEvent(QEvent* e) override {
    const auto posted = static_cast<Stamp*>(e)->posted;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
  }

 private:
  std::atomic<bool> running_{false};
  std::thread poster_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

class NoBoxes : public ui::MessageBoxes {
 public:
  ui::BoxAnswer warn(QWidget*, const QString& text, const QString&, ui::BoxButtons) override {
    std::fprintf(stderr, "box: %s\n", qPrintable(text));
    failed = true;
    return ui::BoxAnswer::Ok;
  }
  bool failed = false;
};

// The real box, grabbed and closed as soon as it is up: the time of a click to a box
// the user can read includes laying out its text.
class RealBoxes : public ui::MessageBoxes {
 public:
  ui::BoxAnswer warn(QWidget* parent, const QString& text, const QString& title,
                     ui::BoxButtons buttons) override {
    failed = true;
    QTimer::singleShot(0, [this] {
      if (QWidget* box = QApplication::activeModalWidget()) {
        box->grab();
        shownAt = Clock::now();
        box->close();
      }
    });
    return ui::desktopMessageBoxes().warn(parent, text, title, buttons);
  }
  bool failed = false;
  Clock::time_point shownAt{};
};

// What the window draws and how often it wakes: paints of the status panel (one pass of its
// own, or of its two labels and the panel beneath them, counted once per event-loop round),
// each part's paints, caption changes and the rounds in which the event loop woke up.
class Frames : public QObject {
 public:
  explicit Frames(Form1& w) : w_(w) {
    for (QObject* o : {static_cast<QObject*>(w.Picture1), static_cast<QObject*>(w.info),
                       static_cast<QObject*>(w.processBar), static_cast<QObject*>(&w)})
      o->installEventFilter(this);
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this,
                     [this] { ++rounds; });
  }
  long rounds = 0, frames = 0, panel = 0, text = 0, bar = 0, captions = 0;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::WindowTitleChange) ++captions;
    if (e->type() != QEvent::Paint || o == &w_) return false;
    (o == w_.Picture1 ? panel : o == w_.info ? text : bar)++;
    if (lastRound_ != rounds) ++frames;
    lastRound_ = rounds;
    return false;
  }

 private:
  Form1& w_;
  long lastRound_ = -1;
};

// Syncs held back where the build has that seam (a baseline build may not).
template <class File, class = void>
struct CanHoldSyncs : std::false_type {};
template <class File>
struct CanHoldSyncs<File, std::void_t<decltype(File::Syncs::Held)>> : std::true_type {};
template <class File>
bool holdSyncs() {
  if constexpr (CanHoldSyncs<File>::value) {
    File::setSyncsForTests(32 * MiB, File::Syncs::Held);
    return true;
  }
  return false;
}

// With a sixth argument N, "Állj!" is pressed (or the window closed) once N bytes are in: the
// program ends there, leaving the work file a stopped film leaves. The moment of the stop is
// printed first, on the clock its parent reads at the process's end.
int clientMain(int argc, char** argv) {
  if (argc < 5 || argc > 8) return 2;
  bool close = false;
  for (int i = 6; i < argc; ++i) {
    close = close || !std::strcmp(argv[i], "close");
    if (!std::strcmp(argv[i], "held") && !holdSyncs<download::OutputFile>()) return 3;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  NoBoxes boxes;
  ui::Seams seams;
  seams.boxes = &boxes;
  Form1 w(QString::fromLocal8Bit(argv[2]), seams);
  w.show();
  w.directory->setPath(QString::fromLocal8Bit(argv[3]));
  w.azonosito->setText(QString::fromLocal8Bit(argv[4]));
  QCoreApplication::processEvents();
  if (argc >= 6) {
    const std::int64_t stopAt = std::atoll(argv[5]);
    w.setYieldObserver([&w, stopAt, close]() {
      if (!w.isDownloading || w.film().receivedBytes < stopAt) return;
      std::printf("stop_at_ns=%lld\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             Clock::now().time_since_epoch())
                                             .count()));
      std::fflush(stdout);
      close ? void(w.close()) : QTest::mouseClick(w.Go, Qt::LeftButton);
    });
  }

  // BENCH_NO_LATENESS: no 10 ms event from another thread, whose wake-ups would count as
  // the client's own.
  const bool timed = qEnvironmentVariableIsEmpty("BENCH_NO_LATENESS");
  Lateness late;
  Frames frames(w);
  rusage before{}, after{};
  const std::uint64_t readsBefore = net::readsForTests();
  getrusage(RUSAGE_SELF, &before);
  if (timed) late.start();
  const auto start = Clock::now();
  QTest::mouseClick(w.Go, Qt::LeftButton);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  late.stop();
  getrusage(RUSAGE_SELF, &after);
  std::printf(
      "wall=%.4f cpu=%.4f user=%.4f sys=%.4f rss_kb=%ld late_p50=%.3f late_p99=%.3f "
      "late_max=%.3f events=%zu frames=%ld panel_paints=%ld text_paints=%ld bar_paints=%ld "
      "captions=%ld rounds=%ld nvcsw=%ld nivcsw=%ld reads=%llu ok=%d\n",
      wall, cpuSeconds(after) - cpuSeconds(before),
      seconds(after.ru_utime) - seconds(before.ru_utime),
      seconds(after.ru_stime) - seconds(before.ru_stime), peakRssKb(), percentile(late.ms, 0.5),
      percentile(late.ms, 0.99), percentile(late.ms, 1.0), late.ms.size(), frames.frames,
      frames.panel, frames.text, frames.bar, frames.captions, frames.rounds,
      after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw,
      static_cast<unsigned long long>(net::readsForTests() - readsBefore),
      !boxes.failed && w.info->text().startsWith(QStringLiteral("Kész")));
  return 0;
}

// One catalogue load (ROWS entries expected; -1: a failed load expected), or with
// "record ID" one film start that must fail on its record (ROWS -1) or must show its
// summary and finish (ROWS -2). Prints time, lateness of a 10 ms event during the load
// and peak memory.
int catalogueMain(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  RealBoxes boxes;
  ui::Seams seams;
  seams.boxes = &boxes;
  Form1 w(QString::fromLocal8Bit(argv[2]), seams);
  w.show();
  const bool record = argc == 5;
  const int expected = std::atoi(argv[3]);
  // -2: a film that goes on; timed to its summary, painted on the status line.
  const bool summary = record && expected == -2;
  QTemporaryDir into;
  if (summary) w.directory->setPath(into.path());
  Clock::time_point summaryAt{};
  QString summaryText;
  if (summary) {
    w.setYieldObserver([&] {
      if (!summaryText.isEmpty() || !w.info->text().contains(QStringLiteral("szeletből"))) return;
      summaryText = w.info->text();
      w.Picture1->grab();  // the panel draws the status text
      summaryAt = Clock::now();
    });
  }
  if (record) w.azonosito->setText(QString::fromLocal8Bit(argv[4]));
  QCoreApplication::processEvents();
  const long rssBefore = peakRssKb();
  Lateness late;
  late.start();
  const auto start = Clock::now();
  QTest::mouseClick(record ? w.Go : w.Command1, Qt::LeftButton);
  QCoreApplication::processEvents();  // laid out
  w.Lista->grab();                    // and painted
  const auto end = boxes.failed ? boxes.shownAt : summary ? summaryAt : Clock::now();
  const double wall = std::chrono::duration<double>(end - start).count();
  late.stop();
  // The slowest of a few repaints of the filled list, and a click on its first entry.
  double paintMs = 0, clickMs = 0;
  if (w.Lista->count() > 0) {
    for (int i = 0; i < 5; ++i) {
      const auto t = Clock::now();
      w.Lista->grab();
      paintMs =
          std::max(paintMs, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    const QPoint at = w.Lista->visualRect(w.Lista->model()->index(0, 0)).center();
    const auto t = Clock::now();
    QTest::mouseClick(w.Lista->viewport(), Qt::LeftButton, {}, at);
    w.Lista->grab();
    clickMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  const bool ok = summary ? !boxes.failed && !summaryText.isEmpty() &&
                                summaryText.size() <= download::kShownChars + 40 &&
                                w.info->text().startsWith(QStringLiteral("Kész"))
                  : record       ? boxes.failed
                  : expected < 0 ? boxes.failed && w.Lista->isHidden()
                                 : !boxes.failed && w.Lista->count() == expected;
  std::printf(
      "wall=%.4f entries=%d late_max=%.3f rss_before_kb=%ld rss_kb=%ld paint_ms=%.3f "
      "click_ms=%.3f ok=%d\n",
      wall, w.Lista->count(), percentile(late.ms, 1.0), rssBefore, peakRssKb(), paintMs, clickMs,
      ok);
  return 0;
}

// The file name of a film name of n characters (accented, two bytes each in UTF-8).
int namesMain(int argc, char** argv) {
  if (argc != 3) return 2;
  const QString name(std::atoi(argv[2]), QChar(0x0151));
  const auto start = Clock::now();
  const QString file = download::outputFileName(name);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("ms=%.3f bytes=%lld ok=%d\n", ms, static_cast<long long>(file.toUtf8().size()),
              file.endsWith(QStringLiteral("_Zelvoweb.mpg")));
  return 0;
}

// --- driver ---------------------------------------------------------------

struct Figures {
  std::map<std::string, double> v;
  bool ok = false;
};

Figures parseFigures(const std::string& line) {
  Figures f;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t eq = line.find('=', at);
    if (eq == std::string::npos) break;
    std::size_t end = line.find(' ', eq);
    if (end == std::string::npos) end = line.size();
    f.v[line.substr(at, eq - at)] = std::atof(line.substr(eq + 1, end - eq - 1).c_str());
    at = end + 1;
  }
  f.ok = f.v["ok"] == 1;
  return f;
}

// Runs a command, returning its stdout, wall seconds and resource use.
struct Child {
  std::string out;
  Clock::time_point end;  // when the process had ended
  double wall = 0;
  rusage usage{};
  int status = -1;
};

Child run(const std::vector<std::string>& args, const std::string& stdoutFile = {},
          bool append = false) {
  Child c;
  int pipefd[2];
  if (pipe(pipefd) != 0) return c;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (stdoutFile.empty()) {
      dup2(pipefd[1], 1);
    } else {
      FILE* f = std::fopen(stdoutFile.c_str(), append ? "ab" : "wb");
      if (!f) _exit(127);
      dup2(fileno(f), 1);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) c.out.append(buf, n);
  close(pipefd[0]);
  wait4(pid, &c.status, 0, &c.usage);
  c.end = Clock::now();
  c.wall = std::chrono::duration<double>(c.end - start).count();
  return c;
}

// An X server of its own for the clients' windows: its pid, and the display it took.
struct XServer {
  pid_t pid = -1;
  std::string display;
};

XServer startXvfb() {
  XServer x;
  int ends[2];
  if (pipe(ends) != 0) return x;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    const std::string fd = std::to_string(ends[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
           "1024x768x24", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  std::string number;  // written once the server accepts clients
  char c;
  while (read(ends[0], &c, 1) == 1 && c != '\n') number += c;
  close(ends[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return x;
  }
  x.pid = pid;
  x.display = ":" + number;
  return x;
}

// User and system seconds a process has used so far, from /proc/PID/stat.
std::pair<double, double> processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name = text.rfind(')');  // the command name may hold blanks
  if (name == std::string::npos) return {0, 0};
  std::istringstream fields(text.substr(name + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt: fields 3 to 13
  double user = 0, sys = 0;
  fields >> user >> sys;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {user / tick, sys / tick};
}

// FILE holds the slices one after the other, from byte FROM of the first on.
bool sameAsSlices(const std::string& file, const std::string& dir, int slices,
                  std::uint64_t from = 0) {
  std::ifstream got(file, std::ios::binary);
  std::vector<char> a(1 << 20), b(1 << 20);
  for (int i = 0; i < slices; ++i) {
    std::ifstream want(dir + "/" + std::to_string(i), std::ios::binary);
    want.seekg(0, std::ios::end);
    const std::uint64_t size = want.tellg();
    if (from >= size) {
      from -= size;
      continue;
    }
    want.seekg(static_cast<std::streamoff>(from));
    from = 0;
    while (want) {
      want.read(a.data(), a.size());
      const std::streamsize n = want.gcount();
      if (n == 0) break;
      got.read(b.data(), n);
      if (got.gcount() != n || std::memcmp(a.data(), b.data(), n) != 0) return false;
    }
  }
  return got.peek() == EOF;
}

void makeSlices(const std::string& dir, int slices, std::uint64_t sliceBytes) {
  QDir().mkpath(QString::fromStdString(dir));
  std::mt19937_64 gen(slices * 7919 + sliceBytes);
  std::vector<std::uint64_t> block(MiB / 8);
  for (int i = 0; i < slices; ++i) {
    const std::string path = dir + "/" + std::to_string(i);
    if (QFileInfo(QString::fromStdString(path)).size() == static_cast<qint64>(sliceBytes)) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::uint64_t done = 0; done < sliceBytes; done += MiB) {
      for (auto& x : block) x = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<std::uint64_t>(MiB, sliceBytes - done)));
    }
  }
}

// What a stopped run leaves: the film's first BYTES, copied from its slices.
// The file holds exactly the film's first BYTES bytes.
bool isFilmPrefix(const std::string& file, const std::string& dir, int slices,
                  std::uint64_t bytes) {
  std::ifstream got(file, std::ios::binary);
  std::vector<char> a(1 << 20), b(1 << 20);
  for (int i = 0; i < slices && bytes > 0; ++i) {
    std::ifstream in(dir + "/" + std::to_string(i), std::ios::binary);
    while (bytes > 0) {
      in.read(a.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(a.size(), bytes)));
      const std::streamsize n = in.gcount();
      if (n <= 0) break;
      got.read(b.data(), n);
      if (got.gcount() != n || std::memcmp(a.data(), b.data(), std::size_t(n)) != 0) return false;
      bytes -= std::uint64_t(n);
    }
  }
  return bytes == 0 && got.peek() == std::ifstream::traits_type::eof();
}

// One nginx access log line (the "bench" format scripts/bench sets).
struct LogLine {
  double sent = 0;     // $bytes_sent: headers and body, as written to the socket
  double body = 0;     // $body_bytes_sent
  double request = 0;  // $request_length
  std::string range, agent, target;
};

std::uint64_t fileSize(const std::string& path) {
  return std::max<qint64>(0, QFileInfo(QString::fromStdString(path)).size());
}

std::vector<LogLine> logLinesFrom(const std::string& path, std::uint64_t offset) {
  std::vector<LogLine> lines;
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text;
  while (std::getline(in, text)) {
    LogLine l;
    int status = 0;
    if (std::sscanf(text.c_str(), "%lf %lf %lf %d", &l.sent, &l.body, &l.request, &status) != 4)
      continue;
    std::vector<std::string> quoted;
    for (std::size_t at = text.find('"'); at != std::string::npos;) {
      const std::size_t end = text.find('"', at + 1);
      if (end == std::string::npos) break;
      quoted.push_back(text.substr(at + 1, end - at - 1));
      at = text.find('"', end + 1);
    }
    if (quoted.size() != 3) continue;
    l.range = quoted[0] == "-" ? "" : quoted[0];
    l.agent = quoted[1];
    l.target = quoted[2];
    lines.push_back(l);
  }
  return lines;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

struct FilmCase {
  std::string id;
  int slices;
  std::uint64_t sliceBytes;
  std::string dir;    // the slices' folder under the root; empty: id
  std::string host;   // nginx "127.0.0.1:port" serving them
  std::string label;  // of the host, in the figures' names
  const std::string& folder() const { return dir.empty() ? id : dir; }
};

// The median of one figure over runs (a sum of figures when key holds '+'), or per second
// of each run's wall time; -1 when no run has it.
double medianOf(const std::vector<Figures>& runs, const std::string& key, bool perSecond = false) {
  std::vector<double> v;
  for (const Figures& f : runs) {
    double sum = 0;
    bool all = true;
    std::size_t at = 0;
    for (std::size_t plus; at <= key.size(); at = plus + 1) {
      plus = key.find('+', at);
      if (plus == std::string::npos) plus = key.size();
      const auto it = f.v.find(key.substr(at, plus - at));
      all = all && it != f.v.end();
      if (it != f.v.end()) sum += it->second;
    }
    if (!all) continue;
    v.push_back(perSecond ? sum / f.v.at("wall") : sum);
  }
  return v.empty() ? -1 : median(v);
}

// User and system CPU of the client (and of its X server under Xvfb), of the baseline build's
// client, of curl and of wget; what the window drew and how often it woke, per second of the
// download; then every run.
void cpuTable(const std::string& tag, const std::vector<Figures>& client,
              const std::vector<Figures>& baseline, const std::vector<Figures>& curl,
              const std::vector<Figures>& wget) {
  const double curlCpu = medianOf(curl, "user+sys");
  std::printf("%s, CPU seconds (median of %zu runs)\n", tag.c_str(), client.size());
  std::printf("  %-36s %8s %8s %8s %10s\n", "", "user", "sys", "total", "/ curl");
  auto cpu = [&](const char* name, const std::vector<Figures>& runs, const std::string& user,
                 const std::string& sys) {
    const double total = medianOf(runs, user + "+" + sys);
    if (total < 0) return;
    std::printf("  %-36s %8.3f %8.3f %8.3f %10.2f\n", name, medianOf(runs, user),
                medianOf(runs, sys), total, curlCpu > 0 ? total / curlCpu : 0.0);
  };
  cpu("client", client, "user", "sys");
  cpu("  its X server", client, "x_user", "x_sys");
  cpu("  client + X server", client, "user+x_user", "sys+x_sys");
  cpu("baseline client", baseline, "user", "sys");
  cpu("  its X server", baseline, "x_user", "x_sys");
  cpu("  baseline client + X server", baseline, "user+x_user", "sys+x_sys");
  cpu("curl -0", curl, "user", "sys");
  cpu("wget -O", wget, "user", "sys");
  std::printf("  %-36s %10s %10s %10s\n", "per second of the download", "client", "baseline",
              "curl -0");
  for (const auto& [name, key] :
       {std::pair{"frames (paint passes of the panel)", "frames"},
        std::pair{"  paints of the panel itself", "panel_paints"},
        std::pair{"  paints of the status text label", "text_paints"},
        std::pair{"  paints of the bar label", "bar_paints"},
        std::pair{"caption changes", "captions"}, std::pair{"event-loop wake-ups", "rounds"},
        std::pair{"voluntary context switches", "nvcsw"}, std::pair{"read calls", "reads"}}) {
    std::printf("  %-36s %10.1f %10.1f ", name, medianOf(client, key, true),
                medianOf(baseline, key, true));
    const double tool = medianOf(curl, key, true);
    if (tool >= 0)
      std::printf("%10.1f\n", tool);
    else
      std::printf("%10s\n", "-");
  }
  std::printf("  %-36s %10.1f %10.1f\n", "frames in all (median)", medianOf(client, "frames"),
              medianOf(baseline, "frames"));
  std::printf("  every run: client user+sys [X user+sys] | baseline | curl | wget, seconds\n");
  for (std::size_t i = 0; i < client.size(); ++i) {
    auto one = [&](const std::vector<Figures>& runs) {
      if (i >= runs.size()) return std::string(" -");
      const auto& v = runs[i].v;
      char text[96];
      std::snprintf(text, sizeof text, " %.3f+%.3f", v.at("user"), v.at("sys"));
      std::string out = text;
      if (v.count("x_user")) {
        std::snprintf(text, sizeof text, " [X %.3f+%.3f]", v.at("x_user"), v.at("x_sys"));
        out += text;
      }
      if (v.count("frames")) {
        std::snprintf(text, sizeof text, " %.0f frames %.0f wake-ups", v.at("frames"),
                      v.at("rounds"));
        out += text;
      }
      return out;
    };
    std::printf("   run %zu:%s |%s |%s |%s\n", i + 1, one(client).c_str(), one(baseline).c_str(),
                one(curl).c_str(), one(wget).c_str());
  }
}

int driverMain(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string root = argv[2];
  const std::string nginx = std::string("127.0.0.1:") + argv[3];
  bool big = false;
  bool onlyCatalogue = false;
  bool onlyFilms = false;
  bool resumeOnly = false;  // only the resumed films
  bool xvfb = false;
  int runs = 5;
  std::string capped, baseline, onlyFilm;  // onlyFilm: just that film, no resume
  for (int i = 4; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--capped") && i + 1 < argc)
      capped = std::string("127.0.0.1:") + argv[++i];
    if (!std::strcmp(argv[i], "--baseline") && i + 1 < argc) baseline = argv[++i];
    if (!std::strcmp(argv[i], "--film") && i + 1 < argc) onlyFilm = argv[++i];
    if (!std::strcmp(argv[i], "--big")) big = true;
    if (!std::strcmp(argv[i], "--xvfb")) xvfb = true;
    if (!std::strcmp(argv[i], "--catalogue-only")) onlyCatalogue = true;
    if (!std::strcmp(argv[i], "--films-only")) onlyFilms = true;
    if (!std::strcmp(argv[i], "--resume-only")) onlyFilms = resumeOnly = true;
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  const std::string self =
      QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
  const std::string work = root + "/out";
  QDir().mkpath(QString::fromStdString(work));

  service::Server server;
  if (!server.start(0)) return 1;
  XServer x;
  if (xvfb) {
    x = startXvfb();
    if (x.pid < 0) {
      std::fprintf(stderr, "Xvfb did not start\n");
      return 1;
    }
    // Every client window from now on: the real platform plugin, no lateness thread (its
    // wake-ups and CPU would be counted as the window's).
    setenv("DISPLAY", x.display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("BENCH_NO_LATENESS", "1", 1);
  }
  struct StopX {
    pid_t pid;
    ~StopX() {
      if (pid < 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stopX{x.pid};
  std::vector<FilmCase> films = {{"film64", 16, 4 * MiB, "", nginx, "uncapped"},
                                 {"film256", 16, 16 * MiB, "", nginx, "uncapped"},
                                 {"film1g", 16, 64 * MiB, "", nginx, "uncapped"}};
  // The same slices from a host that serves each connection at a real host's speed.
  if (!capped.empty()) films.insert(films.begin() + 2, {"film256c", 16, 16 * MiB, "film256", capped, "capped"});
  for (const FilmCase& f : films) {
    if (onlyCatalogue) break;
    makeSlices(root + "/" + f.folder(), f.slices, f.sliceBytes);
    std::string record = server.host() + "/ref|" + std::to_string(f.slices) + "|" + f.id + "*";
    for (int i = 0; i < f.slices; ++i)
      record += (i ? "|" : "") + f.host + "/" + f.folder() + "/" + std::to_string(i);
    service::Reply r;
    r.body = record;
    server.setReply("/z/e/zelvo/basix2.php?a=" + f.id, r);
  }
  constexpr int kRows = 100000;
  std::string catalogue;
  for (int i = 0; i < kRows; ++i)
    catalogue += std::to_string(i) + "\tfilm" + std::to_string(i) + "\tA film " +
                 std::to_string(i) + " (" + std::to_string(100 + i % 900) + " MB)\t" +
                 server.host() + "/x\n";
  server.setCatalogue(catalogue);

  const std::string clientFolder = work + "/client";
  const std::string accessLog = root + "/nginx/access.log";
  // What the last client run asked nginx for, one "range request" line each, as logged.
  std::vector<std::string> lastRequests;
  // A run stopped after that many bytes: its work file stays in the client's folder.
  auto stoppedRun = [&](const FilmCase& f, std::uint64_t workBytes, std::string program = {}) {
    if (program.empty()) program = self;
    const std::string file = clientFolder + "/" + f.id + "_Zelvoweb.mpg.part";
    QDir(QString::fromStdString(clientFolder)).removeRecursively();
    QDir().mkpath(QString::fromStdString(clientFolder));
    run({program, "client", server.host(), clientFolder, f.id, std::to_string(workBytes)});
    // Reads end where the network's pieces do: cut it to the same length every run (the
    // mark still fits, as the cut stays in the slice it names).
    if (fileSize(file) > workBytes && ::truncate(file.c_str(), off_t(workBytes)) != 0) return false;
    return isFilmPrefix(file, root + "/" + f.folder(), f.slices, workBytes);
  };
  // Resumed: the folder keeps the work file of stoppedRun.
  // program: the film_bench whose client runs (this one's unless given).
  auto clientRun = [&](const FilmCase& f, bool resumed = false, std::string program = {}) {
    if (program.empty()) program = self;
    const std::string folder = clientFolder;
    const std::string file = folder + "/" + f.id + "_Zelvoweb.mpg";
    if (!resumed) {
      QDir(QString::fromStdString(folder)).removeRecursively();
      QDir().mkpath(QString::fromStdString(folder));
    }
    // BENCH_CLIENT_WRAP runs the client under a profiler, e.g. "perf record -g -o p.data".
    std::vector<std::string> args;
    if (const char* wrap = std::getenv("BENCH_CLIENT_WRAP"))
      for (const QString& part : QString::fromLocal8Bit(wrap).split(' ', Qt::SkipEmptyParts))
        args.push_back(part.toStdString());
    for (const std::string& a : {program, std::string("client"), server.host(), folder, f.id})
      args.push_back(a);
    const auto xBefore = x.pid > 0 ? processCpu(x.pid) : std::pair<double, double>{};
    const std::uint64_t logAt = fileSize(accessLog);
    const Child c = run(args);
    lastRequests.clear();
    for (const LogLine& l : logLinesFrom(accessLog, logAt))
      lastRequests.push_back((l.range.empty() ? "-" : l.range) + " " + l.target);
    Figures fig = parseFigures(c.out);
    if (x.pid > 0) {
      const auto xAfter = processCpu(x.pid);
      fig.v["x_user"] = xAfter.first - xBefore.first;
      fig.v["x_sys"] = xAfter.second - xBefore.second;
    }
    fig.ok = fig.ok && sameAsSlices(file, root + "/" + f.folder(), f.slices) &&
             !QFile::exists(QString::fromStdString(file + ".part"));
    QDir(QString::fromStdString(folder)).removeRecursively();
    return fig;
  };
  // A command line tool fetching the slices into one file; "synced" adds the time of
  // fsync on that file afterwards (the client syncs its file before the rename).
  auto toolRun = [&](const FilmCase& f, std::vector<std::string> args, bool toStdout) {
    const std::string file = work + "/tool.bin";
    std::remove(file.c_str());
    if (!toStdout) args.push_back(file);
    for (int i = 0; i < f.slices; ++i)
      args.push_back("http://" + f.host + "/" + f.folder() + "/" + std::to_string(i));
    const Child c = run(args, toStdout ? file : std::string());
    const Child sync = run({"sync", file});
    Figures fig;
    fig.v["wall"] = c.wall;
    fig.v["synced"] = c.wall + sync.wall;
    fig.v["cpu"] = cpuSeconds(c.usage);
    fig.v["user"] = seconds(c.usage.ru_utime);
    fig.v["sys"] = seconds(c.usage.ru_stime);
    fig.v["nvcsw"] = c.usage.ru_nvcsw;
    fig.v["rss_kb"] = c.usage.ru_maxrss;
    fig.ok = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0 &&
             sameAsSlices(file, root + "/" + f.folder(), f.slices);
    std::remove(file.c_str());
    return fig;
  };
  auto curlRun = [&](const FilmCase& f) {
    return toolRun(f, {"curl", "-0", "-s", "--fail"}, true);
  };
  auto wgetRun = [&](const FilmCase& f) { return toolRun(f, {"wget", "-q", "-O"}, false); };

  bool allOk = true;
  // A run whose file is not byte-exact gives no figure at all.
  auto check = [&](const Figures& f, const std::string& what) {
    if (!f.ok) {
      std::fprintf(stderr, "%s: the download was not byte-exact or failed\n", what.c_str());
      allOk = false;
    }
    return f.ok;
  };
  std::printf("%-44s %12s %12s %8s\n", "figure (median of runs)", "client", "curl -0", "ratio");
  auto row = [](const std::string& name, double client, double curl, const char* unit) {
    if (curl > 0)
      std::printf("%-44s %10.3f%-2s %10.3f%-2s %8.2f\n", name.c_str(), client, unit, curl, unit,
                  client / curl);
    else
      std::printf("%-44s %10.3f%-2s %12s %8s\n", name.c_str(), client, unit, "-", "-");
  };

  for (const FilmCase& f : films) {
    if (onlyCatalogue || resumeOnly) break;
    if (!onlyFilm.empty() && f.id != onlyFilm) continue;
    const bool timed = f.id != "film1g" || big;
    const int n = timed ? runs : 1;
    std::vector<double> cw, cc, cr, uw, uc, ur, p50, p99, pmax, us, wc, bw, bc;
    // The 256 MiB film, on either host, also next to wget and to the baseline build.
    const bool wide = timed && f.folder() == "film256";
    std::vector<Figures> runC, runB, runU, runW;  // every kept run, for the CPU table
    for (int i = 0; i < n; ++i) {
      // Every other run the baseline goes first: neither build always meets a warmer cache.
      const bool baselineFirst = wide && !baseline.empty() && i % 2 == 1;
      Figures b{{}, true};
      if (baselineFirst) b = clientRun(f, false, baseline);
      std::vector<std::string> baselineAsked = lastRequests;
      const Figures c = clientRun(f);
      const std::vector<std::string> asked = lastRequests;
      if (wide && !baseline.empty() && !baselineFirst) {
        b = clientRun(f, false, baseline);
        baselineAsked = lastRequests;
      }
      // The plain film asks for each slice once, in order (after the size query, a GET of the
      // first closed after its headers), as the baseline build does.
      if (f.id == "film256" && i == 0) {
        std::string want = "- GET /" + f.folder() + "/0 HTTP/1.0\n";
        for (int s = 0; s < f.slices; ++s)
          want += "- GET /" + f.folder() + "/" + std::to_string(s) + " HTTP/1.0\n";
        std::string got, before;
        for (const std::string& r : asked) got += r + "\n";
        for (const std::string& r : baselineAsked) before += r + "\n";
        std::printf("%s requests: %zu, %s%s\n", f.id.c_str(), asked.size(),
                    got == want ? "the size query, then each slice once, in order, no Range"
                                : "NOT the size query and each slice once",
                    baseline.empty() ? ""
                    : got == before  ? "; the same list as the baseline build's"
                                     : "; NOT the baseline build's list");
        if (got != want) std::printf("%s", got.c_str());
      }
      const Figures u = curlRun(f);
      const Figures w = wide ? wgetRun(f) : Figures{{}, true};
      if (!check(c, f.id) || !check(u, f.id + " (curl)") || !check(w, f.id + " (wget)") ||
          !check(b, f.id + " (baseline)"))
        continue;
      runC.push_back(c);
      runU.push_back(u);
      if (wide) runW.push_back(w);
      if (b.v.count("wall")) runB.push_back(b);
      us.push_back(u.v.at("synced"));
      if (wide) wc.push_back(w.v.at("cpu"));
      if (b.v.count("wall")) {
        bw.push_back(b.v.at("wall"));
        bc.push_back(b.v.at("cpu"));
      }
      cw.push_back(c.v.at("wall"));
      cc.push_back(c.v.at("cpu"));
      cr.push_back(c.v.at("rss_kb") / 1024.0);
      p50.push_back(c.v.at("late_p50"));
      p99.push_back(c.v.at("late_p99"));
      pmax.push_back(c.v.at("late_max"));
      uw.push_back(u.v.at("wall"));
      uc.push_back(u.v.at("cpu"));
      ur.push_back(u.v.at("rss_kb") / 1024.0);
    }
    if (cw.empty()) continue;
    const double gib = f.slices * static_cast<double>(f.sliceBytes) / (1024.0 * MiB);
    const std::string tag = f.id + " (" + std::to_string(int(gib * 1024)) + " MiB, " +
                            std::to_string(f.slices) + " slices, " + f.label + ")";
    if (timed) {
      row(tag + " wall time", median(cw), median(uw), " s");
      row("  end to end, next to curl + fsync", median(cw), median(us), " s");
      row(tag + " CPU per GiB", median(cc) / gib, median(uc) / gib, " s");
      if (!wc.empty()) row("  CPU per GiB, next to wget -O", median(cc) / gib, median(wc) / gib, " s");
      if (!bc.empty()) {
        row("  baseline build: CPU per GiB, next to curl", median(bc) / gib, median(uc) / gib, " s");
        row("  baseline build: end to end, next to curl + fsync", median(bw), median(us), " s");
        row("  this build's CPU next to the baseline's", median(cc), median(bc), " s");
      }
      std::printf("  (%zu alternating runs)\n", cw.size());
      if (!xvfb) {  // under Xvfb no lateness thread runs
        row(tag + " click lateness p50", median(p50), 0, "ms");
        row(tag + " click lateness p99", median(p99), 0, "ms");
        row(tag + " click lateness max", *std::max_element(pmax.begin(), pmax.end()), 0, "ms");
      }
      if (wide) cpuTable(tag, runC, runB, runU, runW);
    }
    row(tag + " peak memory", median(cr), median(ur), "Mi");
  }

  // A stopped film resumed: the client with the work file of a run stopped after the first
  // 8.5 slices of film256 (its mark vouches for what a finished sync covered), next to curl
  // fetching just the missing bytes (two commands, since -r applies to every URL of one: the
  // rest of slice 8 ranged, then slices 9.. whole, timed together). The bytes are nginx's own
  // count ($bytes_sent) of the answers logged during each run. The host gives a strong ETag,
  // a weak one (no validator to the client) or none at all; or a strong ETag with slice 3
  // replaced between the two runs (same length, other bytes), which curl cannot notice.
  std::vector<FilmCase> resumed;
  const int kReplaced = 3;
  for (const auto& [id, path, dir, label] :
       {std::tuple{"film256", "", "film256", "strong ETag"},
        std::tuple{"film256w", "/weak", "film256", "weak ETag"},
        std::tuple{"film256n", "/none", "film256", "no validator"},
        std::tuple{"film256r", "", "film256r", "strong ETag, slice 3 replaced"}}) {
    resumed.push_back({id, 16, 16 * MiB, dir, nginx + path, label});
    std::string record = server.host() + "/ref|16|" + std::string(id) + "*";
    for (int i = 0; i < 16; ++i)
      record += (i ? "|" : "") + resumed.back().host + "/" + dir + "/" + std::to_string(i);
    service::Reply r;
    r.body = record;
    server.setReply("/z/e/zelvo/basix2.php?a=" + std::string(id), r);
  }
  // film256r: links to film256's slices; slice 3 also as other bytes, linked in by turns.
  const std::string linked = root + "/film256r";
  QDir().mkpath(QString::fromStdString(linked));
  for (int i = 0; i < 16; ++i) {
    const std::string to = "../film256/" + std::to_string(i);
    const std::string at = linked + "/" + std::to_string(i);
    std::remove(at.c_str());
    if (::symlink(to.c_str(), at.c_str()) != 0) allOk = false;
  }
  const std::string other = root + "/film256-other3";
  {
    std::ifstream in(root + "/film256/" + std::to_string(kReplaced), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = char(~bytes[i]);
    std::ofstream(other, std::ios::binary | std::ios::trunc) << bytes;
  }
  auto linkSlice3 = [&](const std::string& to) {
    const std::string at = linked + "/" + std::to_string(kReplaced), tmp = at + ".new";
    std::remove(tmp.c_str());
    return ::symlink(to.c_str(), tmp.c_str()) == 0 && std::rename(tmp.c_str(), at.c_str()) == 0;
  };
  // What a work file's mark vouches for: its "len" line.
  auto markLength = [](const std::string& file) -> std::uint64_t {
    char mark[4096];
    const ssize_t n = ::getxattr(file.c_str(), "user.zelvo.work", mark, sizeof mark);
    if (n <= 0) return 0;
    const std::string text(mark, std::size_t(n));
    const std::size_t at = text.find("\nlen ");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 5, nullptr, 10);
  };
  for (const FilmCase& f : resumed) {
    if (onlyCatalogue || !onlyFilm.empty()) continue;
    const int whole = f.slices / 2;
    const std::uint64_t have = whole * f.sliceBytes + f.sliceBytes / 2;
    const std::uint64_t missing = f.slices * f.sliceBytes - have;
    const std::string cut = std::to_string(have - whole * f.sliceBytes);
    auto curlResume = [&] {
      const std::string file = work + "/curl.bin";
      const std::string base = "http://" + f.host + "/" + f.folder() + "/";
      const Child first =
          run({"curl", "-0", "-s", "--fail", "-r", cut + "-", base + std::to_string(whole)}, file);
      std::vector<std::string> args = {"curl", "-0", "-s", "--fail"};
      for (int i = whole + 1; i < f.slices; ++i) args.push_back(base + std::to_string(i));
      const Child rest = run(args, file, true);
      Figures fig;
      fig.v["wall"] = first.wall + rest.wall;
      fig.ok = WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0 &&
               WIFEXITED(rest.status) && WEXITSTATUS(rest.status) == 0 &&
               sameAsSlices(file, root + "/" + f.folder(), f.slices, have);
      std::remove(file.c_str());
      return fig;
    };
    // Per run: the client's bytes split by what they were for, and curl's.
    std::map<std::string, std::vector<double>> by;
    std::vector<double> cw, uw;
    const bool logged = QFile::exists(QString::fromStdString(accessLog));
    if (!logged) std::fprintf(stderr, "%s missing: no byte counts\n", accessLog.c_str());
    for (int i = 0; i < runs; ++i) {
      if (!stoppedRun(f, have)) {
        std::fprintf(stderr, "%s: the stopped run left no work file of %llu bytes\n", f.id.c_str(),
                     static_cast<unsigned long long>(have));
        allOk = false;
        continue;
      }
      const bool replaced = f.id == "film256r";
      const std::uint64_t vouched = markLength(clientFolder + "/" + f.id + "_Zelvoweb.mpg.part");
      if (replaced && !linkSlice3(other)) allOk = false;
      const std::uint64_t mark = fileSize(accessLog);
      const Figures c = clientRun(f, true);
      const Figures u = curlResume();
      if (replaced && !linkSlice3("../film256/" + std::to_string(kReplaced))) allOk = false;
      if (!check(c, f.id + " resume") || !check(u, f.id + " resume (curl)")) continue;
      cw.push_back(c.v.at("wall"));
      uw.push_back(u.v.at("wall"));
      if (!logged) continue;
      // curl ran after the client, so the client's aborted size query is logged by now.
      std::map<std::string, double> b;
      bool sizeQuerySeen = false;
      for (const LogLine& l : logLinesFrom(accessLog, mark)) {
        const bool curl = l.agent.rfind("curl/", 0) == 0;
        b[curl ? "curl" : "client"] += l.sent;
        if (curl) continue;
        b["request"] += l.request;
        b["requests"] += 1;
        if (l.range.empty() && !sizeQuerySeen) {
          sizeQuerySeen = true;  // the first plain GET: the size query, closed after headers
          b["size headers"] += l.sent - l.body;
          b["size body"] += l.body;
        } else if (l.range == "bytes=0-0") {
          b["size headers"] += l.sent - l.body;
          b["probe body"] += l.body;
          b["probes"] += 1;
        } else if (l.range.size() > 6 && l.range.back() != '-') {
          b["other headers"] += l.sent - l.body;
          b["check body"] += l.body;
        } else {
          b["other headers"] += l.sent - l.body;
          b["content body"] += l.body;
        }
      }
      // Held bytes a validator proves are not fetched again: past what the mark vouches for
      // (and the replaced slice) at most a 64 KiB comparison more. Without one, every held
      // byte is compared: at most the film once.
      const std::uint64_t film = f.slices * f.sliceBytes;
      const bool proven = f.host == nginx;
      const double bound = (proven ? film - vouched : film) + 65536 + (replaced ? f.sliceBytes : 0);
      const double fetched = b["content body"] + b["check body"];
      if (fetched < missing || fetched > bound || (proven && vouched == 0)) {
        std::fprintf(stderr, "%s resume: %.0f bytes fetched, mark vouched for %llu\n", f.id.c_str(),
                     fetched, static_cast<unsigned long long>(vouched));
        allOk = false;
        continue;
      }
      b["vouched"] = double(vouched);
      for (const char* k :
           {"client", "curl", "request", "requests", "size headers", "size body", "probes",
            "probe body", "other headers", "check body", "content body", "vouched"})
        by[k].push_back(b[k]);
    }
    if (cw.empty()) continue;
    const std::string tag = f.id + " resume, " + f.label + " (work file " +
                            std::to_string(have / MiB) + " MiB)";
    std::printf("%-44s %12s %12s\n", "", "client", "curl -0 -r");
    row(tag + " wall time", median(cw), median(uw), " s");
    if (by.empty()) continue;
    auto bytes = [](const std::string& name, double client, double curl, const std::string& note) {
      std::printf("%-44s %12.0f ", name.c_str(), client);
      if (curl > 0)
        std::printf("%12.0f %8.4f", curl, client / curl);
      else
        std::printf("%12s %8s", "-", "-");
      std::printf("  %s\n", note.c_str());
    };
    const double client = median(by["client"]), curl = median(by["curl"]);
    const auto lo = [&](const char* k) { return *std::min_element(by[k].begin(), by[k].end()); };
    const auto hi = [&](const char* k) { return *std::max_element(by[k].begin(), by[k].end()); };
    auto span = [&](const char* k) {
      return "runs " + std::to_string(std::uint64_t(lo(k))) + ".." +
             std::to_string(std::uint64_t(hi(k)));
    };
    bytes(f.id + " resume bytes transferred", client, curl,
          "B; missing " + std::to_string(missing) + " B; " + span("client"));
    bytes(f.id + " resume overhead over missing", client - missing, curl - missing,
          "B; headers, the size-query body and what proves the held bytes");
    bytes(f.id + " resume overhead less the size-query body",
          client - missing - median(by["size body"]), 0, "B; same target");
    bytes("  headers of the size query and " + std::to_string(int(median(by["probes"]))) +
              " bytes=0-0 check(s)",
          median(by["size headers"]), 0, "B");
    bytes("  size-query body sent before its close", median(by["size body"]), 0,
          "B; " + span("size body"));
    bytes("  bytes=0-0 bodies", median(by["probe body"]), 0, "B");
    bytes("  byte-comparison check bodies", median(by["check body"]), 0, "B");
    bytes("  headers of the check and the content", median(by["other headers"]), 0, "B");
    bytes("  content bodies beyond missing", median(by["content body"]) - missing, 0, "B");
    bytes(f.id + " resume request bytes (client to nginx)", median(by["request"]), 0, "B");
    bytes(f.id + " resume requests", median(by["requests"]), 0, span("requests"));
    bytes("  held bytes the mark vouched for", median(by["vouched"]), 0,
          "B; the rest of the " + std::to_string(have / MiB) + " MiB is fetched again");
    // The baseline build's client, stopped and resumed the same way (its own work file); with
    // the replaced slice, how many of its films came out other than the host's.
    std::vector<double> before, beforeRequests;
    int wrong = 0;
    for (int i = 0; i < runs && !baseline.empty(); ++i) {
      if (!stoppedRun(f, have, baseline)) continue;
      const bool replaced = f.id == "film256r";
      if (replaced && !linkSlice3(other)) allOk = false;
      const std::uint64_t mark = fileSize(accessLog);
      const Figures c = clientRun(f, true, baseline);
      curlResume();  // the baseline's aborted size query is logged by the time it ends
      if (replaced && !linkSlice3("../film256/" + std::to_string(kReplaced))) allOk = false;
      if (replaced && !c.ok) ++wrong;
      if (!replaced && !check(c, f.id + " resume (baseline)")) continue;
      double sent = 0, asked = 0;
      for (const LogLine& l : logLinesFrom(accessLog, mark))
        if (l.agent.rfind("curl/", 0) != 0) {
          sent += l.sent;
          ++asked;
        }
      before.push_back(sent);
      beforeRequests.push_back(asked);
    }
    if (!before.empty()) {
      bytes(f.id + " resume bytes transferred, baseline", median(before), median(by["client"]),
            "B; ratio: baseline / this build");
      bytes(f.id + " resume requests, baseline", median(beforeRequests), median(by["requests"]),
            "ratio: baseline / this build");
    }
    if (f.id == "film256r" && !before.empty())
      std::printf("  baseline films other than the host's: %d of %zu\n", wrong, before.size());
  }
  // The stop: "Állj!" (or closing the window) once 64 MiB of film256 are in, to the end of
  // the process, seen by this process on the same clock. "held": every sync is held back, so
  // all 64 MiB are unsynced and a sync never ends; "slow": every sync takes a second.
#ifdef BENCH_SLOW_SYNC
  const char* slowSync = BENCH_SLOW_SYNC;
#else
  const char* slowSync = nullptr;  // a baseline build's driver: only its client runs
#endif
  for (const bool closing : {false, true}) {
    if (onlyCatalogue || !onlyFilm.empty() || resumeOnly) break;
    const FilmCase& f = films[1];
    const std::uint64_t at = 64 * MiB;
    std::map<std::string, std::vector<double>> ms;
    for (int i = 0; i < runs; ++i) {
      for (const auto& [label, program, held, slow] :
           {std::tuple{std::string("this build, syncs held back"), self, true, false},
            std::tuple{std::string("this build, syncs as they run"), self, false, false},
            std::tuple{std::string("this build, each sync 1 s"), self, false, true},
            std::tuple{std::string("baseline build, syncs as they run"), baseline, false, false},
            std::tuple{std::string("baseline build, each sync 1 s"), baseline, false, true}}) {
        if (program.empty()) continue;
        QDir(QString::fromStdString(clientFolder)).removeRecursively();
        QDir().mkpath(QString::fromStdString(clientFolder));
        std::vector<std::string> args = {program,      "client", server.host(),
                                         clientFolder, f.id,     std::to_string(at)};
        if (closing) args.push_back("close");
        if (held) args.push_back("held");
        if (slow && !slowSync) continue;
        if (slow) setenv("LD_PRELOAD", slowSync, 1);
        const Child c = run(args);
        unsetenv("LD_PRELOAD");
        const std::size_t k = c.out.find("stop_at_ns=");
        if (k == std::string::npos || !WIFEXITED(c.status) || WEXITSTATUS(c.status) != 0) {
          std::fprintf(stderr, "%s: the stop was not reached, or the program failed\n",
                       label.c_str());
          allOk = false;
          continue;
        }
        const Clock::time_point stop{std::chrono::nanoseconds(std::atoll(c.out.c_str() + k + 11))};
        ms[label].push_back(std::chrono::duration<double, std::milli>(c.end - stop).count());
      }
    }
    std::printf("%s to process end, %llu MiB in (median of %d runs; every run)\n",
                closing ? "closing the window" : "Állj!", static_cast<unsigned long long>(at / MiB),
                runs);
    for (const auto& [label, v] : ms) {
      std::printf("  %-40s %8.1f ms  |", label.c_str(), median(v));
      for (const double x : v) std::printf(" %.1f", x);
      std::printf("\n");
    }
  }
  // Catalogues (and an endless record): time from the click to the filled list (or the
  // failure box), the longest wait of a 10 ms event meanwhile, and peak memory.
  struct CatalogueCase {
    std::string label;
    const char* scenario;  // nullptr: the 100,000 rows above
    int rows;              // -1: a failed load (over the bound); -2: a film timed to its summary
    const char* film = nullptr;
  };
  const std::vector<CatalogueCase> catalogues = {
      {"catalogue of 100000 rows", nullptr, kRows},
      {"catalogue of 1000000 rows", "millio", 1000000},
      {"catalogue of 10000000 rows, cut at 128 MiB", "tizmillio", -1},
      {"endless catalogue, cut at 128 MiB", "vegtelen", -1},
      {"endless film record, cut at 16 MiB", "demo", -1, "vegtelen-rekord"},
      {"catalogue of one row of 128 MiB", "egysoros", 1},
      {"refusal of 16 MiB (real box)", "demo", -1, "elutasitas-orias"},
      {"film record with a count field of 16 MiB", "demo", -2, "darab-orias"},
  };
  for (const CatalogueCase& k : catalogues) {
    if (onlyFilms) break;
    if (k.scenario && !server.useCatalogue(k.scenario)) return 1;
    std::vector<double> wall, late, rss, grow, paint, click;
    for (int i = 0; i < runs; ++i) {
      std::vector<std::string> args = {self, "catalogue", server.host(), std::to_string(k.rows)};
      if (k.film) args.push_back(k.film);
      const Figures f = parseFigures(run(args).out);
      if (!check(f, k.label)) continue;
      wall.push_back(f.v.at("wall"));
      late.push_back(f.v.at("late_max"));
      rss.push_back(f.v.at("rss_kb") / 1024.0);
      grow.push_back((f.v.at("rss_kb") - f.v.at("rss_before_kb")) / 1024.0);
      paint.push_back(f.v.count("paint_ms") ? f.v.at("paint_ms") : 0);
      click.push_back(f.v.count("click_ms") ? f.v.at("click_ms") : 0);
    }
    if (wall.empty()) continue;
    row(k.label + (k.rows == -2 ? ": click to status line" : ": click to list"), median(wall), 0,
        " s");
    row(k.label + ": longest event wait", *std::max_element(late.begin(), late.end()), 0, "ms");
    row(k.label + ": peak memory", median(rss), 0, "Mi");
    row(k.label + ": peak memory growth", median(grow), 0, "Mi");
    if (!paint.empty() && *std::max_element(paint.begin(), paint.end()) > 0) {
      row(k.label + ": longest repaint", *std::max_element(paint.begin(), paint.end()), 0, "ms");
      row(k.label + ": click on an entry", *std::max_element(click.begin(), click.end()), 0, "ms");
    }
  }
  // File names of very long film names; a run that has not finished in two minutes is
  // reported as such.
  for (const int chars : {64 * 1024, 1024 * 1024, 16 * 1024 * 1024}) {
    if (onlyFilms) break;
    const Child c = run({"timeout", "120", self, "names", std::to_string(chars)});
    const Figures f = parseFigures(c.out);
    const std::string label =
        "file name of a " + std::to_string(chars / 1024) + " Ki-character name";
    if (f.ok)
      row(label, f.v.at("ms"), 0, "ms");
    else
      std::printf("%-44s %12s\n", label.c_str(), "> 120 s");
  }
  QDir(QString::fromStdString(work)).removeRecursively();
  return allOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "client") return clientMain(argc, argv);
  if (mode == "catalogue") return catalogueMain(argc, argv);
  if (mode == "names") return namesMain(argc, argv);
  if (mode == "run") return driverMain(argc, argv);
  std::fprintf(stderr, "usage: film_bench run SLICE_ROOT NGINX_PORT [--big] [--runs N]\n");
  return 2;
}
