// "Állj!" and closing the window in the middle of a film, in a child process with the
// real program end: exit status 0, the bytes so far on the disk, no request afterwards.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "net/codepage.h"
#include "tests/stop_harness.h"

namespace {

std::string readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
}

// Options for a stop that arrives as an event once the point is reached.
QStringList stopAt(const char* way, const char* point) {
  return {QStringLiteral("stop=") + QLatin1String(way),
          QStringLiteral("at=") + QLatin1String(point), QStringLiteral("posted")};
}

struct StopRow {
  const char* name;
  const char* way;  // how the child stops the program
  bool queued;      // the film runs second in a "Mindet letölt!" run, before a third
  const char* at;   // where: see tests/stop_points.h
  int slice;        // the slice under way there
  bool report;      // the program end is only counted: the window must close every handle
  const char* film = "allj";
};

class StopTest : public ::testing::TestWithParam<StopRow> {};

TEST_P(StopTest, EndsAtOnceWritingAndSendingNothingMore) {
  const StopRow& row = GetParam();
  service::Server server;
  ASSERT_TRUE(server.start(0));
  const std::string host = server.host();
  // The second slice comes in pieces with pauses: waits in which the window handles the
  // stop that the child posts at the row's point, long before that slice ends.
  const service::FilmSpec& film = *service::findFilm(row.film);
  const std::string kept = service::sliceContent(film, 0) + service::sliceContent(film, 1);
  const service::FilmSpec before = service::makeFilm("elotte", "Előtte", {100000});
  const service::FilmSpec after = service::makeFilm("utana", "Utána", {100000});
  server.addFilm(before);
  server.addFilm(after);

  // An earlier copy of the film stays as it was.
  QTemporaryDir folder;
  const QString done = folder.filePath(QString::fromStdString(film.name) + "_Zelvoweb.mpg");
  {
    QFile earlier(done);
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier copy");
  }
  const SeenPipe seen(server);
  QStringList options = stopAt(row.way, row.at) << seen.option();
  if (row.report) options << QStringLiteral("end=report");
  const ChildRun run = runStopChild(
      host, folder.path(),
      QString::fromLatin1(row.queued ? "elotte,%1,utana" : "%1").arg(QLatin1String(row.film)),
      options);
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out.toStdString();
  stops::Moment at;
  ASSERT_TRUE(run.at(at)) << run.out.toStdString();
  const qint64 received = at.received;
  EXPECT_EQ(at.item, service::sliceAddress(host, film, row.slice));
  if (row.report) {  // asked once to end, every handle closed, no box and no "Kész"
    EXPECT_TRUE(run.lines().contains(QStringLiteral("ENDED 1 1 0"))) << run.out.toStdString();
    EXPECT_TRUE(
        run.lines().filter(QRegularExpression(QStringLiteral("^(BOX|INFO Kész)"))).isEmpty());
  }

  EXPECT_EQ(readAll(done), "an earlier copy");
  // What went out before the stop (the slices before the one under way) is all there is.
  const std::string onDisk = readAll(done + QStringLiteral(".part"));
  EXPECT_LE(static_cast<qint64>(onDisk.size()), received);
  EXPECT_TRUE(onDisk == kept.substr(0, onDisk.size()));
  // Nothing was asked for after the stop: no later slice, no later film.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size_t(at.seen));
  EXPECT_EQ(host + requests.back().target, at.item);
  if (!row.queued && !row.report) {
    // Started again: it goes on from the work file as far as a finished sync vouches for it,
    // here nothing (syncs come every 32 MiB): every byte it holds is asked for again.
    const std::size_t logged = server.requests().size();
    const ChildRun again = runStopChild(host, folder.path(), QStringLiteral("allj"), {});
    ASSERT_TRUE(again.exited);
    EXPECT_TRUE(again.out.contains(QStringLiteral("INFO Kész: Film.mpg")))
        << again.out.toStdString();
    EXPECT_TRUE(readAll(done) == service::filmContent(film));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), logged + 5);  // record, size query, the three slices
    for (std::size_t i = logged; i < log.size(); ++i) EXPECT_FALSE(log[i].header("Range"));
    return;
  }
  if (!row.queued) return;
  EXPECT_TRUE(readAll(folder.filePath(QStringLiteral("Előtte_Zelvoweb.mpg"))) ==
              service::filmContent(before));
}

// A stop that comes during the wait before a retry ends the program there: no retry.
TEST(StopDuringWait, EndsTheProgramWithoutTheRetry) {
  const service::FilmSpec& film = *service::findFilm("foglalt-503");
  for (const char* way : {"click", "close"}) {
    SCOPED_TRACE(way);
    service::Server server;  // its slice answers 503 once per server
    ASSERT_TRUE(server.start(0));
    QTemporaryDir folder;
    const ChildRun run = runStopChild(server.host(), folder.path(), QString::fromStdString(film.id),
                                      stopAt(way, "wait"));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.code, 0) << run.out.toStdString();
    EXPECT_TRUE(run.out.startsWith(QStringLiteral("WAIT 2000"))) << run.out.toStdString();
    int asked = 0;
    for (const auto& r : server.requests())
      asked +=
          r.target == service::sliceAddress(server.host(), film, 1).substr(server.host().size());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(readAll(folder.filePath(QString::fromStdString(film.name) +
                                        "_Zelvoweb.mpg.part")) == service::sliceContent(film, 0));
  }
}

// A stop while a work file is being checked, or while the finished film is synced and
// renamed: the program ends there, the work file as it was, the finished film whole, and
// nothing more is asked for (no other film, no "Még egy filmet?").
struct MomentRow {
  const char* name;
  const char* when;
  const char* way;
  bool diskHangs = false;  // every sync of the child never ends (a preloaded library)
};
void PrintTo(const MomentRow& row, std::ostream* os) { *os << row.name; }
class StopAtMoment : public ::testing::TestWithParam<MomentRow> {};

TEST_P(StopAtMoment, EndsTheProgramAndKeepsTheFiles) {
  const MomentRow& row = GetParam();
  service::Server server;
  ASSERT_TRUE(server.start(0));
  // Its second slice comes slowly, so the first run's stop lands inside it.
  const service::FilmSpec& film = *service::findFilm("pillanat");
  QTemporaryDir folder;
  const QString work = folder.filePath(QStringLiteral("Pillanat_Zelvoweb.mpg.part"));
  const bool check = std::string(row.when) == "check";
  if (check) {  // its first slice on the disk, as a finished sync leaves it
    ASSERT_TRUE(runStopChild(server.host(), folder.path(), QStringLiteral("pillanat"),
                             stopAt(row.way, "received 300000") << QStringLiteral("syncs=inline"))
                    .exited);
  }
  const std::string before = readAll(work);
  const std::size_t logged = server.requests().size();

  QProcessEnvironment env;
  if (row.diskHangs) {  // a sync on the window's thread would hang the window: no stop then
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAIL_SYNC_PATH));
    env.insert(QStringLiteral("ZELVO_TEST_HANGING_SYNCS"), QStringLiteral("1"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + ":verify_asan_link_order=0");
  }
  const ChildRun run = runStopChild(server.host(), folder.path(), QStringLiteral("pillanat"),
                                    stopAt(row.way, row.when), env);
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0) << run.out.toStdString();
  EXPECT_TRUE(run.out.startsWith(QStringLiteral("AT "))) << run.out.toStdString();
  const auto log = server.requests();
  if (check) {
    EXPECT_GE(before.size(), 200000u);  // the first slice, synced, and what went out of the next
    EXPECT_TRUE(readAll(work) == before);
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("Pillanat_Zelvoweb.mpg"))));
    // Record, size query and the first check; nothing after it.
    ASSERT_EQ(log.size(), logged + 3);
    EXPECT_TRUE(log.back().header("Range").has_value());
  } else if (row.diskHangs) {  // never on the disk: never under the final name
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("Pillanat_Zelvoweb.mpg"))));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().target,
              service::sliceAddress(server.host(), film, 1).substr(server.host().size()));
  } else {
    EXPECT_TRUE(readAll(folder.filePath(QStringLiteral("Pillanat_Zelvoweb.mpg"))) ==
                service::filmContent(film));
    EXPECT_FALSE(QFile::exists(work));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().target,
              service::sliceAddress(server.host(), film, 1).substr(server.host().size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, StopAtMoment,
    ::testing::Values(MomentRow{"ClickDuringTheResumeChecks", "check", "click"},
                      MomentRow{"CloseDuringTheResumeChecks", "check", "close"},
                      MomentRow{"ClickDuringTheFinalSync", "end", "click"},
                      MomentRow{"CloseDuringTheFinalSync", "end", "close"},
                      // The final sync never ends: "Állj!" and closing still end it at once.
                      MomentRow{"ClickWhileTheDiskNeverAnswers", "settled 400000", "click", true},
                      MomentRow{"CloseWhileTheDiskNeverAnswers", "settled 400000", "close", true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ways, StopTest,
    ::testing::Values(StopRow{"Click", "click", false, "received 310000", 1, false},
                      StopRow{"Close", "close", false, "received 310000", 1, false},
                      StopRow{"ClickDuringQueueRun", "click", true, "received 310000", 1, false},
                      // Clicked once the slow slice is asked for.
                      StopRow{"StopDuringADownloadClosesEverythingAndSendsNothingMore", "click",
                              false, "seen 4", 1, true, "megallit"},
                      // Queued as a slice ends: handled before the next is asked for.
                      StopRow{"StopQueuedBeforeTheNextRequestSendsNothingMore", "click", false,
                              "received 300000", 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
