// Fault matrix, disk side: an output file that cannot be created, and one that cannot be
// written to the end (the file size limit standing in for a full disk) or synced to the
// disk, in a child process.
#include <sys/xattr.h>
#include <cstdio>

#include "download/film_logic.h"
#include "tests/fault_fixture.h"
#include "tests/stop_harness.h"
#include "tests/unwritable.h"

namespace {

struct FolderRow {
  const char* name;
  void (*spoil)(const QString& folder, const QString& file);  // after the folder was chosen
};
void PrintTo(const FolderRow& row, std::ostream* os) { *os << row.name; }

const FolderRow kFolderRows[] = {
    {"folder removed",
     [](const QString& folder, const QString&) { QDir(folder).removeRecursively(); }},
    {"folder replaced by a plain file",
     [](const QString& folder, const QString&) {
       QDir(folder).removeRecursively();
       QFile f(folder);
       f.open(QIODevice::WriteOnly);
     }},
    {"a folder where the file goes",
     [](const QString&, const QString& file) { QDir().mkpath(file); }},
    // Nothing is fetched that could never take its name.
    {"a folder that cannot be written to, with a writable old work file",
     [](const QString& folder, const QString& file) {
       QFile old(file + ".part");
       old.open(QIODevice::WriteOnly);
       setUnwritable(folder, true);
     }},
};

class OutputFolderFault : public FaultTest, public ::testing::WithParamInterface<FolderRow> {};

TEST_P(OutputFolderFault, FileThatCannotBeCreatedIsReportedBeforeAnySlice) {
  const service::FilmSpec& f = serviceFilm("egig01");  // an accented name in the path
  const QString chosen = folder.filePath(QStringLiteral("célmappa"));
  ASSERT_TRUE(QDir().mkpath(chosen));
  ASSERT_TRUE(w->directory->setPath(chosen));
  const QString file = chosen + QLatin1Char('/') + fileNameOf(QString::fromStdString(f.name));
  GetParam().spoil(chosen, file);

  startWith(QString::fromStdString(f.id));
  setUnwritable(chosen, false);
  expectFailedWith(QStringLiteral("Nem sikerült létrehozni a fájlt: ") + file);
  EXPECT_FALSE(QFileInfo(file).isFile());
  // Record and size query only: no slice is fetched for a file that does not exist.
  EXPECT_EQ(targets(), (std::vector<std::string>{recordTarget(f), sliceTarget(f, 0)}));
}

INSTANTIATE_TEST_SUITE_P(Matrix, OutputFolderFault, ::testing::ValuesIn(kFolderRows),
                         [](const auto& info) { return caseName(info.param.name); });

// The disk fails the film in a child process: files limited to a size that ends inside the
// second slice (a full disk), syncs that fail (a preloaded library), or no locks at all.
struct NoSpaceRow {
  const char* name;
  const char* film;
  qint64 limit;
  std::size_t wholeSlicesKept;         // the film's slices: it finished
  const char* failingSyncs = nullptr;  // "all", or how many of the first ones
  bool noLocks = false;
  const char* syncs = nullptr;  // the child's syncs= option
};
void PrintTo(const NoSpaceRow& row, std::ostream* os) { *os << row.name; }

class NoSpace : public FaultTest, public ::testing::WithParamInterface<NoSpaceRow> {};

TEST_P(NoSpace, WriteFailureIsReportedAndOnlyWholeSlicesStay) {
  const NoSpaceRow& row = GetParam();
  const service::FilmSpec& f = serviceFilm(row.film);
  QProcessEnvironment env;
  if (row.failingSyncs || row.noLocks) {
    env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(FAIL_SYNC_PATH));
    // Under the sanitizers their runtime then no longer comes first, which is harmless here.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + ":verify_asan_link_order=0");
    if (row.failingSyncs)
      env.insert(QStringLiteral("ZELVO_TEST_FAILING_SYNCS"), QString::fromLatin1(row.failingSyncs));
    if (row.noLocks) env.insert(QStringLiteral("ZELVO_TEST_NO_LOCKS"), QStringLiteral("1"));
  }
  QStringList options = {QStringLiteral("limit=%1").arg(row.limit)};
  if (row.syncs) options << QStringLiteral("syncs=") + QLatin1String(row.syncs);
  const ChildRun run =
      runStopChild(host, folder.path(), QString::fromStdString(f.id), options, env);
  SCOPED_TRACE(run.out.toStdString());
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.code, 0);

  const QString name = QString::fromStdString(f.name);
  const QString path = pathOf(name);
  const bool finished = row.wholeSlicesKept == f.slices.size() &&
                        (!row.failingSyncs || std::string(row.failingSyncs) != "all");
  const QStringList expected = {
      finished ? "INFO Kész: " + name + ".mpg" : "BOX Nem sikerült írni a fájlt: " + path,
      QStringLiteral("INFO Hiba történt"), QStringLiteral("GO Start!"), QStringLiteral("BUSY 0"),
      QStringLiteral("CAPTION Zelvo Letöltés kész")};
  EXPECT_EQ(run.lines(), finished ? expected.mid(0, 1) + expected.mid(2) : expected);
  EXPECT_TRUE(fileBytes(name) == (finished ? service::filmContent(f) : "<missing>"));
  EXPECT_TRUE(fileBytes(name, ".part") ==
              (finished ? "<missing>" : firstSlices(f, row.wholeSlicesKept)));
  // Record, size query, then the slices in order up to the one that did not fit; a sync that
  // failed once more (its bytes may never reach the disk) has every slice since fetched again.
  const auto sent = targets();
  ASSERT_GE(sent.size(), 2 + row.wholeSlicesKept + (finished || row.failingSyncs ? 0 : 1));
  for (std::size_t i = 2, slice = 0; i < sent.size(); ++i, ++slice) {
    if (sent[i] != sliceTarget(f, slice) && row.failingSyncs) slice = 0;
    EXPECT_EQ(sent[i], sliceTarget(f, slice));
  }
  EXPECT_EQ(sent.size() > 2 + f.slices.size(), row.failingSyncs != nullptr);
  // The first sync failed: nothing a later one covers is trusted until it is fetched again
  // from the film's first byte (the size query, the first answer, that one: three plain GETs).
  if (row.syncs && std::string(row.syncs) == "inline") {
    int plain = 0;
    for (const auto& r : server.requests())
      plain += r.target == sliceTarget(f, 0) && !r.header("Range");
    EXPECT_EQ(plain, 3);
  }
}

const NoSpaceRow kNoSpaceRows[] = {
    // 1 MiB slices: the failing write cuts into the second slice, on the disk already.
    {"limit inside the second of four large slices", "dzsoni02", 1400000, 1},
    // 64 KiB slices: several whole slices still wait in the writer's buffer when it fails.
    {"limit inside the second of sixteen small slices", "sok-szelet", 100000, 1},
    // Written whole but not on the disk: a crash could still leave it short. Fetched again
    // once, then it fails.
    {"the complete film cannot be synced", "dzsoni02", qint64(1) << 40, 4, "all"},
    // Its pages may be gone though a later sync succeeds: what it covered is fetched again.
    {"a sync beside the download fails once", "dzsoni02", qint64(1) << 40, 4, "1", false,
     "1048576"},
    {"a sync fails once, the later ones succeed", "dzsoni02", qint64(1) << 40, 4, "1", false,
     "inline"},
    {"the final sync fails once", "dzsoni02", qint64(1) << 40, 4, "1"},
    // Without locks (some network shares) a film downloads all the same.
    {"a file system without locks", "dzsoni02", qint64(1) << 40, 4, nullptr, true},
};
INSTANTIATE_TEST_SUITE_P(Matrix, NoSpace, ::testing::ValuesIn(kNoSpaceRows),
                         [](const auto& info) { return caseName(info.param.name); });

}  // namespace

// ---------------------------------------------------------------------------------------
// The final name holds only complete films: an earlier copy survives what does not arrive,
// planted links are never followed, and two downloads never share a file.

namespace {

using service::Fault;

// A film of three slices whose second one can be made to break.
service::FilmSpec threeSlices(const char* id, const char* name, Fault second = Fault::None) {
  service::FilmSpec f = service::makeFilm(id, name, {20000, 20000, 20000});
  f.slices[1].fault = second;
  return f;
}

// The work file's mark with one text replaced, as an edit by hand would leave it.
void editMark(const QString& work, const std::string& from, const std::string& to) {
  const QByteArray path = QFile::encodeName(work);
  char bytes[4096];
  const ssize_t n = ::getxattr(path.constData(), "user.zelvo.work", bytes, sizeof bytes);
  ASSERT_GT(n, 0);
  std::string mark(bytes, std::size_t(n));
  const std::size_t at = mark.find(from);
  ASSERT_NE(at, std::string::npos) << mark;
  mark.replace(at, from.size(), to);
  ASSERT_EQ(::setxattr(path.constData(), "user.zelvo.work", mark.data(), mark.size(), 0), 0);
}

std::string readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
}

}  // namespace

TEST_F(FaultTest, EarlierCopySurvivesAFailedDownloadAndIsReplacedByAWholeOne) {
  const service::FilmSpec good = threeSlices("ujra", "Újra");
  server.addFilm(good);
  startWith(QStringLiteral("ujra"));
  const std::string first = fileBytes(QStringLiteral("Újra"));
  ASSERT_TRUE(first == service::filmContent(good));

  server.addFilm(threeSlices("ujra", "Újra", Fault::NotFound));
  startWith(QStringLiteral("ujra"));
  expectFailedWith(sliceFailure(2));
  EXPECT_TRUE(fileBytes(QStringLiteral("Újra")) == first);  // byte for byte
  EXPECT_TRUE(fileBytes(QStringLiteral("Újra"), QStringLiteral(".part")) ==
              service::sliceContent(good, 0));

  // Read-only, it is still replaced: the folder is the user's, and so is the new download.
  ASSERT_TRUE(QFile::setPermissions(pathOf(QStringLiteral("Újra")), QFileDevice::ReadOwner));
  server.addFilm(service::makeFilm("ujra", "Újra", {30000}));
  fakes.boxes.shown.clear();
  startWith(QStringLiteral("ujra"));
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Újra.mpg"));
  EXPECT_TRUE(fileBytes(QStringLiteral("Újra")) ==
              service::filmContent(service::makeFilm("ujra", "Újra", {30000})));
  EXPECT_FALSE(QFile::exists(pathOf(QStringLiteral("Újra")) + ".part"));
}

// A rename that fails leaves the complete film in its marked work file: the next start
// proves every slice against the host (no validator here: every byte compared), then renames.
TEST_F(FaultTest, CompleteWorkFileWhoseRenameFailedIsRenamedOnTheNextStart) {
  const service::FilmSpec f = service::makeFilm("atnevez", "Átnevezés", {100000, 100000});
  server.addFilm(f);
  const QString name = QString::fromStdString(f.name);
  const QString final = pathOf(name);
  // A folder takes the final name while the last slice comes in.
  w->setYieldObserver([&] {
    if (w->film().receivedBytes >= 150000 && !QFileInfo::exists(final)) QDir().mkdir(final);
  });
  startWith(QStringLiteral("atnevez"));
  w->setYieldObserver({});
  expectFailedWith(QStringLiteral("Nem sikerült írni a fájlt: ") + final);
  EXPECT_TRUE(fileBytes(name, QStringLiteral(".part")) == service::filmContent(f));

  ASSERT_TRUE(QDir().rmdir(final));
  server.clearLog();
  fakes.boxes.shown.clear();
  startWith(QStringLiteral("atnevez"));
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: ") + name + ".mpg");
  EXPECT_TRUE(fileBytes(name) == service::filmContent(f));
  EXPECT_FALSE(QFile::exists(final + ".part"));
  EXPECT_EQ(targets(), (std::vector<std::string>{recordTarget(f), sliceTarget(f, 0),
                                                 sliceTarget(f, 0), sliceTarget(f, 1)}));
  for (const auto& r : server.requests()) {
    if (r.header("Range")) {
      EXPECT_EQ(*r.header("Range"), "bytes=0-");
    }
  }
}

TEST_F(FaultTest, PlantedLinksAreNeverFollowed) {
  const service::FilmSpec f = threeSlices("link", "Link");
  server.addFilm(f);
  const QString victim = folder.filePath(QStringLiteral("victim"));
  {
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("the user's own file");
  }
  // Under the work file's name: the link gives way to a fresh file, its target untouched.
  ASSERT_TRUE(QFile::link(victim, pathOf(QStringLiteral("Link")) + ".part"));
  startWith(QStringLiteral("link"));
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_TRUE(fileBytes(QStringLiteral("Link")) == service::filmContent(f));
  EXPECT_EQ(readAll(victim), "the user's own file");

  // Under the final name: the link itself is replaced, its target untouched.
  ASSERT_TRUE(QFile::remove(pathOf(QStringLiteral("Link"))));
  ASSERT_TRUE(QFile::link(victim, pathOf(QStringLiteral("Link"))));
  fakes.boxes.shown.clear();
  startWith(QStringLiteral("link"));
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_FALSE(QFileInfo(pathOf(QStringLiteral("Link"))).isSymLink());
  EXPECT_TRUE(fileBytes(QStringLiteral("Link")) == service::filmContent(f));
  EXPECT_EQ(readAll(victim), "the user's own file");
}

// Something happens while the second slice is under way: a second window starts the same
// film, the folder goes away, or another file of the same disk takes the work file's name.
TEST_F(FaultTest, WhileAFilmIsUnderWay) {
  enum Meanwhile { SecondWindow, OtherFilmOfTheName, FolderRemoved, WorkFileReplaced };
  for (const Meanwhile what : {SecondWindow, OtherFilmOfTheName, FolderRemoved, WorkFileReplaced}) {
    SCOPED_TRACE(what == SecondWindow         ? "second window"
                 : what == OtherFilmOfTheName ? "another film of the same name"
                 : what == FolderRemoved      ? "folder removed"
                                              : "work file replaced");
    reopenOn(QString::fromStdString(host));
    fakes.boxes.shown.clear();
    const QString chosen = folder.filePath(QStringLiteral("sub"));
    ASSERT_TRUE(QDir().mkpath(chosen));
    ASSERT_TRUE(w->directory->setPath(chosen));
    const service::FilmSpec f = threeSlices("kozben", "Közben", Fault::Slow);
    const service::FilmSpec namesake = service::makeFilm("nevrokon", "Közben", {15000});
    server.addFilm(f);
    server.addFilm(namesake);

    FakeSeams otherSeams;
    std::unique_ptr<Form1> other;
    bool done = false;
    w->setYieldObserver([&]() {
      if (done || w->film().loopItem.toString() !=
                      QString::fromStdString(service::sliceAddress(host, f, 1)))
        return;
      done = true;
      if (what == FolderRemoved) {
        ASSERT_TRUE(QDir(chosen).removeRecursively());
        return;
      }
      if (what == WorkFileReplaced) {
        const QString other = chosen + QStringLiteral("/other");
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("another file") == 12);
        file.close();
        ASSERT_EQ(
            std::rename(QFile::encodeName(other).constData(),
                        QFile::encodeName(chosen + QStringLiteral("/Közben_Zelvoweb.mpg.part"))
                            .constData()),
            0);
        return;
      }
      other = std::make_unique<Form1>(QString::fromStdString(host), otherSeams.seams());
      ASSERT_TRUE(other->directory->setPath(chosen));
      other->azonosito->setText(what == SecondWindow ? "kozben" : "nevrokon");
      QTest::mouseClick(other->Go, Qt::LeftButton);
    });
    startWith(QStringLiteral("kozben"));
    w->setYieldObserver({});
    ASSERT_TRUE(done);
    const QString path = chosen + QStringLiteral("/Közben_Zelvoweb.mpg");
    if (what == SecondWindow) {
      // The second one says so and touched nothing; the first finished byte-exact.
      ASSERT_EQ(otherSeams.boxes.shown.size(), 1u);
      EXPECT_EQ(otherSeams.boxes.shown[0].text,
                QStringLiteral("Ez a film már letöltés alatt áll: ") + path);
      EXPECT_EQ(other->info->text(), QStringLiteral("Hiba történt"));
      EXPECT_TRUE(fakes.boxes.shown.empty());
      EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Közben.mpg"));
      EXPECT_TRUE(readAll(path) == service::filmContent(f));
    } else if (what == OtherFilmOfTheName) {  // saved under the next free name
      EXPECT_TRUE(otherSeams.boxes.shown.empty());
      EXPECT_EQ(other->info->text(), QStringLiteral("Kész: Közben (2).mpg"));
      EXPECT_TRUE(readAll(chosen + QStringLiteral("/Közben (2)_Zelvoweb.mpg")) ==
                  service::filmContent(namesake));
      EXPECT_TRUE(readAll(path) == service::filmContent(f));
    } else {
      expectFailedWith(QStringLiteral("Nem sikerült írni a fájlt: ") + path);
      EXPECT_FALSE(QFile::exists(path));
      EXPECT_EQ(readAll(path + ".part"), what == FolderRemoved ? "<missing>" : "another file");
    }
  }
}

// A slice the host replaced, written over in place, whose answer breaks half way: its bytes are
// of two versions, so its new validator proves nothing until each is compared. An answer that
// writes it over may disagree with its own range once: nothing of it is taken as the slice's
// end, and nothing past the range reaches the slice after it (proven by its validator alone).
TEST_F(FaultTest, SliceWrittenOverInPlaceIsComparedAfterItsAnswerBreaks) {
  using V = service::Validator;
  const struct {
    V validator;
    bool breaks;  // the proof's answer breaks half way
    Fault odd;    // how the next 206 disagrees with its range
  } rows[] = {{V::ETag, true, Fault::None},
              {V::ETag, true, Fault::ShortBody},
              {V::ETag, true, Fault::LongBody},
              {V::None, false, Fault::ShortRange}};
  for (const auto& [validator, breaks, odd] : rows) {
    SCOPED_TRACE(int(odd));
    reopenOn(QString::fromStdString(host));
    const std::string id = "felulir" + std::to_string(int(odd));
    service::FilmSpec f = service::makeFilm(id, "Felülírt", {300000, 300000, 300000});
    f.validator = validator;
    server.addFilm(f);
    QFile::remove(pathOf(QStringLiteral("Felülírt")));
    w->setYieldObserver([&] {  // stopped in the third slice: the first two on the disk
      if (w->isDownloading && w->film().receivedBytes >= 700000)
        QTest::mouseClick(w->Go, Qt::LeftButton);
    });
    startWith(QString::fromStdString(id));
    w->setYieldObserver({});
    reopenOn(QString::fromStdString(host));
    // Its first two requests and the next size query were of the old slice.
    f.slices[0].changeAfter = 3;
    f.slices[0].fault = breaks ? Fault::CloseEarly : Fault::None;
    f.slices[0].faultTimes = 4;
    f.slices[0].rangeFault = odd;  // the 206 of all of it, from its first byte, to compare
    f.slices[0].rangeFaultTimes = breaks ? 5 : 4;
    server.addFilm(f);
    startWith(QString::fromStdString(id));
    EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Felülírt.mpg"));
    EXPECT_TRUE(fileBytes(QStringLiteral("Felülírt")) == service::sliceContent(f, 0, true) +
                                                             service::sliceContent(f, 1) +
                                                             service::sliceContent(f, 2));
  }
}

// A work file of more slices than the mark has room for: the mark keeps their count and a
// digest of their lengths and validators, which the host's answers must give again (one byte
// of each asked for); then the file goes on, else it starts over.
TEST_F(FaultTest, WorkFileOfHundredsOfSlicesIsHeldToTheDigestOfItsSlices) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "a slice replaced" : "the same film");
    reopenOn(QString::fromStdString(host));
    const std::string id = replaced ? "szazak2" : "szazak1";
    service::FilmSpec f = service::makeFilm(id, id, std::vector<std::uint64_t>(180, 10000));
    f.validator = service::Validator::ETag;
    server.addFilm(f);
    w->setYieldObserver([&] {  // in slice 149: the slices before it on the disk
      if (w->isDownloading && w->film().receivedBytes >= 1500000)
        QTest::mouseClick(w->Go, Qt::LeftButton);
    });
    startWith(QString::fromStdString(id));
    w->setYieldObserver({});
    reopenOn(QString::fromStdString(host));
    if (replaced) f.slices[100].changeAfter = 1;
    server.addFilm(f);
    server.clearLog();
    startWith(QString::fromStdString(id));
    EXPECT_EQ(w->info->text(), QString::fromStdString("Kész: " + id + ".mpg"));
    std::string film;
    for (std::size_t i = 0; i < f.slices.size(); ++i)
      film += service::sliceContent(f, i, replaced && i == 100);
    EXPECT_TRUE(fileBytes(QString::fromStdString(id)) == film);
    std::size_t checks = 0, plain = 0;
    for (const auto& r : server.requests()) {
      checks += r.header("Range") == std::optional<std::string>("bytes=0-0");
      plain += r.target.rfind("/z/s/", 0) == 0 && !r.header("Range");
    }
    EXPECT_EQ(checks, 149u);  // the slices whose start went out before the stop
    EXPECT_EQ(plain, replaced ? 181u : 32u);  // the size query, and what is fetched
  }
}

// Two different films whose names come out the same: both kept; the same film twice: one.
TEST_F(FaultTest, FilmsOfOneRunNeverShareAFile) {
  const service::FilmSpec slash = service::makeFilm("per", "a/b", {20000});
  const service::FilmSpec colon = service::makeFilm("kettospont", "a:b", {30000});
  server.addFilm(slash);
  server.addFilm(colon);
  for (const char* id : {"per", "kettospont", "per"}) w->queue->addItem(QString::fromUtf8(id));
  QTest::mouseClick(w->q_letolt, Qt::LeftButton);
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész"));
  EXPECT_TRUE(fileBytes(QStringLiteral("a_b")) == service::filmContent(slash));
  EXPECT_TRUE(fileBytes(QStringLiteral("a_b (2)")) == service::filmContent(colon));
  EXPECT_EQ(filesBelowFolder().size(), 2);
}

// A work file from an earlier run, left by a stop: continued only as far as its mark places
// it, and every slice it holds proven against the host as it is now (by the slice's strong
// validator, one byte asked with If-Range; else every held byte compared); a slice that
// changed is written again, the others stay; left exactly as it was when a proof meets a
// failure that may pass, after the slices' tries.
enum Then {
  Same,
  NewVersion,
  FirstSliceReplaced,
  SlicesReplaced,  // the whole slice before the one the file ends in, and the one after it
  CheckBusy,       // the slice the file ends in answers 503 every time
  ChangedBreaks,   // the slice the file ends in is another one now, and breaks every time
  CheckOdd,        // the first proof gets an odd answer (EarlierRow::odd) once
  ZerosAppended,   // what a crash can leave past the marked length
  CutShort,        // the file lost its last EarlierRow::cut bytes
  MarkEdited,      // the mark tells the first slice 1,000 bytes longer than it is
  Planted
};
struct EarlierRow {
  const char* name;
  const char* id;
  std::uint64_t stopAt;
  Then then;
  Fault odd = Fault::None;
  std::uint64_t cut = 0;
};
void PrintTo(const EarlierRow& row, std::ostream* os) { *os << row.name; }
class EarlierWorkFile : public FaultTest, public ::testing::WithParamInterface<EarlierRow> {};

TEST_P(EarlierWorkFile, WorkFileOfAnEarlierRunIsContinuedOnlyWhenItIsThisFilm) {
  using Asked = std::vector<std::pair<std::string, std::string>>;  // target, Range (If-Range)
  const EarlierRow& row = GetParam();
  service::FilmSpec f = serviceFilm(row.id);
  const QString name = QString::fromStdString(f.name);
  const QString work = pathOf(name) + ".part";
  server.addFilm(f);
  // The earlier run, stopped once stopAt bytes were in: its work file holds what reached
  // the disk (here every write is synced at once).
  w->setYieldObserver([&]() {
    if (w->isDownloading && w->film().receivedBytes >= std::int64_t(row.stopAt))
      QTest::mouseClick(w->Go, Qt::LeftButton);
  });
  startWith(QString::fromStdString(f.id));
  reopenOn(QString::fromStdString(host));
  const std::uint64_t have = std::uint64_t(QFileInfo(work).size());
  ASSERT_TRUE(have > 0 && have <= row.stopAt + 6400) << have;
  std::string earlier = service::filmContent(f).substr(0, have);
  ASSERT_TRUE(fileBytes(name, ".part") == earlier);
  if (row.then == Planted) {
    QFile::remove(work);
    QFile part(work);
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write(earlier.data(), qint64(earlier.size()));
  }
  if (row.then == ZerosAppended) {
    QFile part(work);
    ASSERT_TRUE(part.open(QIODevice::Append));
    part.write(QByteArray(65536, '\0'));
  }
  if (row.then == CutShort) {
    ASSERT_TRUE(QFile::resize(work, qint64(have - row.cut)));
    earlier.resize(have - row.cut);
  }
  const std::uint64_t size = f.slices[0].size;  // even slices
  if (row.then == MarkEdited)
    editMark(work, "s " + std::to_string(size) + " ", "s " + std::to_string(size + 1000) + " ");
  const std::uint64_t length = earlier.size();
  const std::size_t last = std::size_t(length / size);  // the slice the file ends in
  const std::uint64_t held = length - last * size;      // and what it holds of it
  if (row.then == NewVersion) f.version = "2";
  if (row.then == FirstSliceReplaced) f.slices[0].changeAfter = 0;
  if (row.then == SlicesReplaced)
    f.slices[last - 1].changeAfter = f.slices[last + 1].changeAfter = 0;
  if (row.then == CheckBusy) f.slices[last].fault = Fault::Unavailable;
  if (row.then == ChangedBreaks) {
    f.slices[last].changeAfter = 0;
    f.slices[last].changedSize = size + 1000;
    f.slices[last].fault = Fault::CloseEarly;
  }
  if (row.then == CheckOdd) {  // the size queries and the slice's answer were its first three
    f.slices[0].fault = row.odd;
    f.slices[0].faultTimes = 4;
  }
  server.addFilm(f);
  server.clearLog();
  fakes.boxes.shown.clear();

  QStringList shown;
  w->setYieldObserver([&]() {
    w->Picture1->flush();  // a frame at every yield: what is shown does not hang on the clock
    if (shown.isEmpty() || shown.last() != w->info->text()) shown << w->info->text();
  });
  startWith(QString::fromStdString(f.id));
  w->setYieldObserver({});
  Asked asked;
  for (const auto& r : server.requests()) {
    const std::string ifRange = r.header("If-Range") ? " (If-Range)" : "";
    asked.emplace_back(r.target, r.header("Range").value_or("") + ifRange);
  }
  // Only a strong validator proves anything; without one every held byte is asked again.
  const bool validated = f.validator == service::Validator::ETag ||
                         f.validator == service::Validator::LastModified;
  const auto proof = [&](std::size_t slice, std::uint64_t from) {
    return Asked::value_type{sliceTarget(f, slice),
                             !validated ? "bytes=0-"
                             : from > 0 ? "bytes=" + std::to_string(from) + "- (If-Range)"
                                        : "bytes=0-0 (If-Range)"};
  };
  Asked expected = {{recordTarget(f), ""}, {sliceTarget(f, 0), ""}};
  const bool resumed = row.then != Planted;
  for (std::size_t i = 0; resumed && i < last; ++i) {
    expected.push_back(proof(i, 0));
    if (i == 0 && row.then == CheckOdd && row.odd != Fault::RangeIgnored)
      expected.push_back(expected.back());
    if (i == 0 && row.then == MarkEdited) break;  // another length: the rest fetched again
  }
  const bool continued = resumed && held > 0 && row.then != MarkEdited;
  const bool breaks = row.then == CheckBusy || row.then == ChangedBreaks;
  for (int i = 0; continued && i < (breaks ? 4 : 1); ++i) expected.push_back(proof(last, held));
  if (breaks) {  // as it was, unless what it held of the slice was another version's
    EXPECT_EQ(asked, expected);
    expectFailedWith(sliceFailure(int(last) + 1));
    expectOnlyWorkFile(name, row.then == CheckBusy ? earlier : firstSlices(f, last));
    return;
  }
  const std::size_t fetched = !resumed ? 0 : row.then == MarkEdited ? 1 : last + (held > 0);
  for (std::size_t i = fetched; i < f.slices.size(); ++i)
    expected.push_back({sliceTarget(f, i), ""});
  // A proof was tried again: at the end every slice is proven against the host once more.
  for (std::size_t i = 0;
       row.then == CheckOdd && row.odd != Fault::RangeIgnored && i < f.slices.size(); ++i)
    expected.push_back(proof(i, 0));
  EXPECT_EQ(asked, expected);
  EXPECT_TRUE(fakes.boxes.shown.empty());
  std::string film;
  for (std::size_t i = 0; i < f.slices.size(); ++i)
    film +=
        service::sliceContent(f, i,
                              (i == 0 && row.then == FirstSliceReplaced) ||
                                  ((i + 1 == last || i == last + 1) && row.then == SlicesReplaced));
  EXPECT_TRUE(fileBytes(name) == film);
  const QString resumeText =
      QStringLiteral("Folytatom: %1Kb megvan")
          .arg(download::formatNumber(download::roundHalfEven(double(length) / 1024),
                                      download::userDecimalSeparator()));
  EXPECT_EQ(shown.contains(resumeText), resumed);
  // The progress of a continued film counts the bytes it already had (of the slice under way
  // that proves another version, only the slices before it: it is cut where it differs).
  if (resumed && row.then != MarkEdited) {
    const std::uint64_t kept = row.then == NewVersion ? last * size : length;
    const QRegularExpression figures(QStringLiteral("^(\\d+)Kb/"));
    for (const QString& text : shown.mid(shown.indexOf(resumeText)))
      if (const auto m = figures.match(text); m.hasMatch()) {
        EXPECT_GE(m.captured(1).toULongLong(), kept / 1024) << text.toStdString();
      }
    EXPECT_FALSE(shown.filter(figures).isEmpty());
  }
}

constexpr std::uint64_t MiB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(
    Rows, EarlierWorkFile,
    ::testing::Values(
        EarlierRow{"own work file, no validator", "nagy-folytatas", 1536 * 1024, Same},
        EarlierRow{"own work file inside the first slice, no validator", "nagy-folytatas",
                   512 * 1024, Same},
        EarlierRow{"own work file inside its last slice", "nagy-folytatas", 3 * MiB + 300000, Same},
        EarlierRow{"own work file, ETag", "cimkes", 600 * 1024, Same},
        EarlierRow{"own work file, Last-Modified", "datumos", 600 * 1024, Same},
        // Neither is a validator: compared byte for byte, never sent in If-Range.
        EarlierRow{"own work file, weak ETag", "gyenge-cimkes", 600 * 1024, Same},
        EarlierRow{"own work file, Last-Modified 10 s before Date", "friss-datumos", 600 * 1024,
                   Same},
        // Each held slice answers its If-Range with the new version, written over in place.
        EarlierRow{"film replaced on the host, ETag", "cimkes", 600 * 1024, NewVersion},
        EarlierRow{"first slice replaced, no validator", "nagy-folytatas", 1536 * 1024,
                   FirstSliceReplaced},
        EarlierRow{"slices replaced around the one under way, no validator", "nagy-folytatas",
                   2 * MiB + 300000, SlicesReplaced},
        EarlierRow{"slices replaced around the one under way, ETag", "cimkes", 600 * 1024,
                   SlicesReplaced},
        EarlierRow{"own work file, two ETag lines", "ket-cimke", 600 * 1024, Same},
        EarlierRow{"own work file, a list of ETags", "cimke-lista", 600 * 1024, Same},
        EarlierRow{"a proof meets a passing 503", "nagy-folytatas", 1536 * 1024, CheckBusy},
        EarlierRow{"the slice under way replaced by one that breaks", "nagy-folytatas", 1536 * 1024,
                   ChangedBreaks},
        EarlierRow{"a proof answered with another range once", "nagy-folytatas", 1536 * 1024,
                   CheckOdd, Fault::OtherRange},
        EarlierRow{"a proof answered with the whole slice once", "nagy-folytatas", 1536 * 1024,
                   CheckOdd, Fault::RangeIgnored},
        EarlierRow{"a proof answered with half its range once", "nagy-folytatas", 1536 * 1024,
                   CheckOdd, Fault::CloseEarly},
        EarlierRow{"zeros past the length the mark vouches for", "nagy-folytatas", 1536 * 1024,
                   ZerosAppended},
        EarlierRow{"work file cut short into the slice before", "nagy-folytatas", 1536 * 1024,
                   CutShort, Fault::None, 600 * 1024},
        EarlierRow{"a mark edited to tell another length", "nagy-folytatas", 1536 * 1024,
                   MarkEdited},
        EarlierRow{"a file planted under the work name", "nagy-folytatas", 1536 * 1024, Planted}),
    [](const auto& info) { return caseName(info.param.name); });
