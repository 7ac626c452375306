// The film download through the window, against the substitute service.
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QTimer>
#include <algorithm>

#include "download/film_logic.h"
#include "net/wininet.h"
#include "tests/film_fixture.h"

namespace {

using service::Fault;

// Puts an item in the queue before starting, so the empty queue afterwards shows that a finished
// download clears what was left there.
TEST_F(FilmTest, DownloadsEverySliceByteExactAndAnnouncesIt) {
  service::FilmSpec f = service::makeFilm("abc", "Égigérő fa", {70000, 70000, 12345});
  f.referrer = "{host}/ref/abc";
  server.addFilm(f);
  w->queue->addItem(QStringLiteral("left over"));
  startWith(QStringLiteral("abc"));

  EXPECT_EQ(fileBytes(QStringLiteral("Égigérő fa")), service::filmContent(f));
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Égigérő fa.mpg"));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Zelvo Letöltés kész"));
  EXPECT_EQ(w->azonosito->text(), QStringLiteral("Még egy filmet?"));
  EXPECT_EQ(w->queue->count(), 0);
  EXPECT_FALSE(w->isDownloading);
  EXPECT_TRUE(fakes.boxes.shown.empty());
  EXPECT_EQ(w->lblEgy->text(), QStringLiteral("70000"));
  // The total takes the first slice's size for every slice. The real sum, 70000 + 70000 + 12345 =
  // 152345 bytes, would give 148 Kb, not 205.
  EXPECT_EQ(w->film().totalKb, 205);  // 3 x 70000 / 1024 = 205.08

  // The exact requests: record, size query, then every slice; the referrer on all but the first.
  const auto log = server.requests();
  // The first slice's address appears twice: once for the size query, then once for the slice
  // itself.
  const std::vector<std::string> expected = {"/z/e/zelvo/basix2.php?a=abc", sliceTarget(f, 0),
                                             sliceTarget(f, 0), sliceTarget(f, 1),
                                             sliceTarget(f, 2)};
  EXPECT_EQ(targets(), expected);
  // The expected Referer is the fixture's host plus "/ref/abc", so the "{host}" in the spec's
  // referrer must be replaced before it is sent.
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].target);
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].version, "HTTP/1.0");
    EXPECT_EQ(log[i].header("User-Agent").value_or(""), "zv5_progression");
    EXPECT_EQ(log[i].header("Pragma").value_or(""), "no-cache");
    EXPECT_EQ(log[i].bodyBytes, 0u);
    if (i == 0)
      EXPECT_FALSE(log[i].header("Referer").has_value());
    else
      EXPECT_EQ(log[i].header("Referer").value_or(""), host + "/ref/abc");
  }
}

TEST_F(FilmTest, ProgressMovesOnTheBarTheStatusLineAndTheCaption) {
  server.addFilm(service::makeFilm("p", "Prog", {100000, 100000, 100000, 100000}));
  // The figures are those of every 100th 64-byte read of the film, the short and the empty
  // (or failed) last read of each answer counted, whatever pieces the network hands out; the
  // bytes an answer gives again (here compared) count as reads, not as bytes received.
  struct Answer {
    std::uint64_t body;
    std::uint64_t held = 0;  // of its first bytes, those the file has already
  };
  // Rebuilds the expected figures from the answers alone. Each answer of body B gives floor(B /
  // 64) + 1 reads, plus one more when B is not a multiple of 64. For 100000 bytes that is 1562
  // full reads, one of 32 bytes and one empty read, so 1564 reads.
  const auto percents = [&](const std::vector<Answer>& answers, double totalKb) {
    std::vector<double> out;
    std::int64_t received = 0;
    int reads = 0;
    for (const Answer& a : answers)
      for (std::uint64_t at = 0; at < a.body + 64; at += 64) {  // the empty read at the end
        const std::uint64_t n = std::min<std::uint64_t>(64, a.body - std::min(at, a.body));
        // Bytes of an answer already held in the file add nothing. For "egyszer-torik" the count
        // is 65536 + 32768 + (65536 - 32768) + 65536 + 0 + 0 + 0 = 196608 bytes, which is 192 Kb.
        received += std::int64_t(n - std::min(n, a.held - std::min(at, a.held)));
        // Only every 100th read across all answers yields a figure, counted over the whole film
        // and not per answer.
        if (++reads % 100 == 0)
          out.push_back(download::progressNumbers(received, totalKb, w->barFullWidth).percentDone);
      }
    // The observer records a figure only when it changes, so consecutive repeats are dropped here
    // to match.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  const Answer half{32768}, slice{65536}, again{65536, 32768}, proof{65536, 65536};
  const struct {
    const char* id;
    std::vector<Answer> answers;
    double totalKb;
  } films[] = {
      {"p", std::vector<Answer>(4, Answer{100000}), 391},
      // Its slice 1 broken half way once: tried again, then every slice proven.
      {"egyszer-torik", {slice, half, again, slice, proof, proof, proof}, 192},
  };
  for (const auto& film : films) {
    SCOPED_TRACE(film.id);
    // What each frame of the panel draws, and each caption: however short the film, the last
    // figures are drawn before its end.
    struct Shown : QObject {
      Form1* w;
      QStringList infos, captions;
      // Records the info text at each paint and the caption at each title change. Returning false
      // lets every event reach its widget unchanged.
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) infos << w->info->text();
        if (e->type() == QEvent::WindowTitleChange) captions << w->windowTitle();
        return false;
      }
    } shown;
    shown.w = w.get();
    w->installEventFilter(&shown);
    w->Picture1->installEventFilter(&shown);
    std::vector<double> seen;  // each change of the figures, from those of the film before
    // The observer starts from the previous film's figure, so a first figure that equals it is not
    // recorded.
    w->setYieldObserver([&, last = w->film().percentDone]() mutable {
      if (w->film().percentDone != last) seen.push_back(last = w->film().percentDone);
    });
    startWith(QString::fromLatin1(film.id));
    // The observer and the filters refer to locals of this loop pass, so they are taken off before
    // those locals go out of scope.
    w->setYieldObserver({});
    w->removeEventFilter(&shown);
    w->Picture1->removeEventFilter(&shown);
    EXPECT_EQ(seen, percents(film.answers, film.totalKb));
    // At least one painted frame must show the "received Kb/total Kb percent%" form, even for the
    // short second film.
    EXPECT_FALSE(shown.infos.filter(QRegularExpression("^\\d+Kb/\\d+Kb [\\d.,]+%$")).isEmpty());
    EXPECT_FALSE(shown.captions.filter(QRegularExpression("^Zelvo [\\d.,]+%$")).isEmpty());
    EXPECT_EQ(w->film().receivedBytes, 0);  // reset by the idle state
  }
  // Only "Prog" is checked here: four slices of 100000 bytes each.
  EXPECT_EQ(fileBytes(QStringLiteral("Prog")).size(), 400000u);
}

// 10,000 full reads of 64 bytes of a 2930 Kb film on a bar of 4000 twips, held there: the
// screen shows them, and nothing of the film reaches the screen once it has ended.
TEST_F(FilmTest, ProgressOfTheLastReadsReachesTheScreenWithoutAFurtherRead) {
  // 2930 × 1024 = 3000320, so the slice is exactly 2930 Kb.
  const std::uint64_t kSlice = 3000320;
  ASSERT_EQ(download::expectedKb(kSlice, 1), 2930);
  server.addFilm(service::makeFilm("p2930", "Példa", {kSlice}));
  w->barFullWidth = 4000;
  bool held = false;
  bool caughtUp = false;
  // 10,000 reads of 64 bytes make 640000 bytes, which is 625 Kb. 625 / 2930 gives 21.33%, written
  // with the user's decimal separator.
  const QString percent = QStringLiteral("21") + download::userDecimalSeparator() + "33%";
  const QString info = QStringLiteral("625Kb/2930Kb ") + percent;
  // At the first yield that shows 21.33%, it blocks inside the yield for up to 10 s until label
  // and caption show it. The held flag keeps later yields from waiting again.
  w->setYieldObserver([&]() {
    if (held || w->film().percentDone != 21.33) return;
    held = true;
    caughtUp = QTest::qWaitFor(
        [&] { return w->info->text() == info && w->windowTitle() == "Zelvo " + percent; }, 10000);
    // 4000 twips × 0.2133 = 853.2, so the bar is 853 wide.
    EXPECT_EQ(w->processBarWidth(), 853);
  });
  startWith(QStringLiteral("p2930"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(caughtUp) << w->info->text().toStdString();
  // Anything of the film due after it ended would run before this later timer.
  QEventLoop later;
  QTimer::singleShot(500, &later, &QEventLoop::quit);
  later.exec();
  // After the wait, only the finished state may be on screen, with no leftover progress figures.
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Példa.mpg"));
  EXPECT_EQ(w->windowTitle(), QStringLiteral("Zelvo Letöltés kész"));
}

TEST_F(FilmTest, RefusalShowsTheMessageAndOffersTheExamplePage) {
  // Each answer gets a fresh log, box list and opener list, so the checks below see only this
  // round.
  for (const auto answer : {ui::BoxAnswer::Ok, ui::BoxAnswer::Cancel}) {
    SCOPED_TRACE(answer == ui::BoxAnswer::Ok ? "OK" : "Cancel");
    server.clearLog();
    fakes.boxes.shown.clear();
    fakes.opener.opened.clear();
    fakes.boxes.answers = {answer};
    const service::FilmSpec& f = serviceFilm("elutasitva");
    startWith(QString::fromStdString(f.id));
    ASSERT_EQ(fakes.boxes.shown.size(), 1u);
    EXPECT_EQ(fakes.boxes.shown[0].text, QString::fromStdString(f.message));
    EXPECT_EQ(fakes.boxes.shown[0].title, QStringLiteral("Hiba!"));
    EXPECT_EQ(fakes.boxes.shown[0].buttons, ui::BoxButtons::OkCancel);
    if (answer == ui::BoxAnswer::Ok) {
      // With OK, two pages are opened and the second is the example image on the same host. With
      // Cancel, nothing is opened.
      ASSERT_EQ(fakes.opener.opened.size(), 2u);
      EXPECT_EQ(fakes.opener.opened[1].first,
                QString::fromStdString("http://" + host + "/z/e/zelvo/azonosito_pld.jpg"));
    } else {
      EXPECT_TRUE(fakes.opener.opened.empty());
    }
    EXPECT_EQ(w->info->text(), QStringLiteral("Hiba történt"));
    EXPECT_EQ(w->Go->text(), QStringLiteral("Start!"));
    // A refusal stops after the record request: no slice is asked for and no file is made.
    EXPECT_EQ(targets(), std::vector<std::string>{recordTarget(f)});
    EXPECT_TRUE(QDir(folder.path()).isEmpty());
  }
}

// The first slice must hold at least 10000 bytes. 9999 is refused and 10000 downloads.
TEST_F(FilmTest, TooSmallFirstSliceIsReportedAndExactlyTenThousandIsNot) {
  const service::FilmSpec& small = serviceFilm("elso-9999");
  ASSERT_EQ(small.slices[0].size, 9999u);
  startWith(QString::fromStdString(small.id));
  // The first slice is fetched once. Then the error is reported to the record's address with
  // "&action=error" appended.
  EXPECT_EQ(targets(), (std::vector<std::string>{recordTarget(small), sliceTarget(small, 0),
                                                 recordTarget(small) + "&action=error"}));
  const QString answer = QString::fromStdString(small.errorAnswer);
  ASSERT_EQ(fakes.boxes.shown.size(), 1u);
  EXPECT_EQ(fakes.boxes.shown[0].text, answer);
  EXPECT_EQ(fakes.boxes.shown[0].buttons, ui::BoxButtons::Ok);
  // The report's answer is shown both in the box and in lblEgy.
  EXPECT_EQ(w->lblEgy->text(), answer);
  EXPECT_EQ(w->info->text(), QStringLiteral("Hiba történt, jelentés elküldve"));
  EXPECT_TRUE(QDir(folder.path()).isEmpty());

  const service::FilmSpec& edge = serviceFilm("elso-10000");
  ASSERT_EQ(edge.slices[0].size, 10000u);
  startWith(QString::fromStdString(edge.id));
  const QString name = QString::fromStdString(edge.name);
  EXPECT_EQ(fileBytes(name), service::filmContent(edge));
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: ") + name + QStringLiteral(".mpg"));
}

// Uses reserved characters, a newline and accented letters, each of which could break the query if
// sent raw.
TEST_F(FilmTest, IdentifierIsEncodedButReachesTheServerAsTyped) {
  const QString id = QStringLiteral("ű film&x=1%#\nvége");
  server.addFilm(service::makeFilm(id.toStdString(), "Furcsa", {15000}));
  startWith(id);
  const auto log = server.requests();
  ASSERT_FALSE(log.empty());
  // Each accented letter goes out as one percent-encoded byte (ű as %FB, é as %E9). The space, &,
  // =, %, # and newline are percent-encoded too, so none splits or ends the query.
  EXPECT_EQ(log[0].target, "/z/e/zelvo/basix2.php?a=%FB%20film%26x%3D1%25%23%0Av%E9ge");
  // The film still downloads, so the service got back the identifier exactly as typed.
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Furcsa.mpg"));
}

// A row for a record the service answers with but the program cannot use: the case label, the
// service's film id and the text the error box must show.
struct BadRecord {
  const char* name;
  const char* film;
  const char* message;
};

// Lets gtest print a row by its label.
void PrintTo(const BadRecord& row, std::ostream* os) { *os << row.name; }
class UnusableRecord : public FilmTest, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(UnusableRecord, UnusableRecordsAreReportedNotDownloaded) {
  startWith(QString::fromUtf8(GetParam().film));
  ASSERT_EQ(fakes.boxes.shown.size(), 1u);
  EXPECT_EQ(fakes.boxes.shown[0].text, QString::fromUtf8(GetParam().message));
  EXPECT_EQ(fakes.boxes.shown[0].buttons, ui::BoxButtons::Ok);
  EXPECT_EQ(w->info->text(), QStringLiteral("Hiba történt"));
  // The window must leave the downloading state and create nothing in the folder.
  EXPECT_FALSE(w->isDownloading);
  EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnusableRecord,
    ::testing::Values(BadRecord{"empty reply", "ures-valasz", "A szerver nem válaszolt."},
                      BadRecord{"no star", "csillag-nelkul", "A szerver válasza hibás."},
                      BadRecord{"two fields", "ket-mezo", "A szerver válasza hibás."},
                      BadRecord{"count not a number", "betus-darab", "A szerver válasza hibás."},
                      BadRecord{"negative count", "negativ-darab", "A szerver válasza hibás."}),
    [](const auto& info) { return caseName(info.param.name); });

// A first slice whose answer has no length takes the same reporting path as a too-small one.
TEST_F(FilmTest, FirstSliceWithoutASizeTakesTheErrorReportPath) {
  const service::FilmSpec& f = serviceFilm("meret-nelkul");
  ASSERT_EQ(f.slices[0].fault, Fault::NoLength);
  startWith(QString::fromStdString(f.id));
  EXPECT_EQ(w->info->text(), QStringLiteral("Hiba történt, jelentés elküldve"));
  EXPECT_EQ(targets().back(), recordTarget(f) + "&action=error");
}

struct OddFilm {
  const char* name;
  const char* film;
  int lowSpeedWindowS = 0;  // a shorter low-speed window than the program's, in seconds
};

void PrintTo(const OddFilm& row, std::ostream* os) { *os << row.name; }
class OddFilmRow : public FilmTest, public ::testing::WithParamInterface<OddFilm> {};

// Every address of the record's second part is fetched in order, whatever else it carries.
TEST_P(OddFilmRow, OddButUsableFilmsDownloadWhole) {
  const OddFilm& row = GetParam();
  const service::FilmSpec& f = serviceFilm(row.film);
  net::TimeLimits limits;
  if (row.lowSpeedWindowS) limits.lowSpeedWindow = std::chrono::seconds(row.lowSpeedWindowS);
  net::setTimeLimitsForTests(limits);
  // The summary as the first slice is asked for: whatever the count field's length, the
  // line stays within the bound of a shown server text and still tells the film's size.
  QString summary;
  // Keeps the first info text that contains the slice-count summary, seen while the download
  // yields.
  w->setYieldObserver([&] {
    if (summary.isEmpty() && w->info->text().contains(QStringLiteral("szeletből")))
      summary = w->info->text();
  });
  startWith(QString::fromStdString(f.id));
  w->setYieldObserver(nullptr);
  net::setTimeLimitsForTests(net::TimeLimits{});
  // The expected size uses the first slice's size times the record's count field, or the number of
  // addresses when the record has no count.
  const QString kb = download::formatNumber(
      download::expectedKb(std::int64_t(f.slices[0].size), f.count.value_or(int(f.slices.size()))),
      download::userDecimalSeparator());
  EXPECT_TRUE(summary.endsWith(QStringLiteral(" szeletből áll és ") + kb + "Kb összesen"))
      << summary.left(100).toStdString();
  // Even with a 16 MiB count field, the line stays at most 40 characters past the shown-text
  // bound.
  EXPECT_LE(summary.size(), download::kShownChars + 40);
  const QString name = QString::fromStdString(f.name);
  EXPECT_TRUE(fileBytes(name) == service::filmContent(f));
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: ") + name + QStringLiteral(".mpg"));
  EXPECT_TRUE(fakes.pauses.waits.empty());  // no slice was tried again
}

// "csorgo-200" takes 6 s at 200 B/s but uses a 4 s window. That is over the window yet well above
// the low-speed rate, so the slice must not be treated as stalled.
INSTANTIATE_TEST_SUITE_P(
    Rows, OddFilmRow,
    ::testing::Values(OddFilm{"count below the addresses", "tobb-cim"},
                      OddFilm{"count above the addresses", "kevesebb-cim"},
                      OddFilm{"extra fields and extra parts", "extra-reszek"},
                      OddFilm{"a count behind 16 MiB of zeros", "darab-orias"},
                      OddFilm{"a slice without its length", "hossz-nelkul"},
                      OddFilm{"a slow slice", "lassu"},
                      // 200 B/s for 6 s: far above 1 KiB a minute, so slow, not stalled.
                      OddFilm{"a slice slower than the window but above the low-speed rate",
                              "csorgo-200", 4}),
    [](const auto& info) { return caseName(info.param.name); });

// A leftover file with the film's name must be overwritten, not added to.
TEST_F(FilmTest, ExistingFileIsReplacedNotAppended) {
  const service::FilmSpec& f = serviceFilm("egy-szelet");
  const QString name = QString::fromStdString(f.name);
  const std::string content = service::filmContent(f);
  {
    // Longer than the film, so that a file left untruncated shows.
    QFile old(pathOf(name));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Twice the film's size, so any untruncated tail would remain after the new content.
    old.write(std::string(2 * content.size(), 'o').c_str());
  }
  startWith(QString::fromStdString(f.id));
  EXPECT_EQ(fileBytes(name), content);
}

// The folder is chosen and then deleted, so creating the file fails at a path the window still
// holds.
TEST_F(FilmTest, FolderThatCannotBeWrittenIsReported) {
  const service::FilmSpec& f = serviceFilm("egy-szelet");
  const QString gone = folder.filePath(QStringLiteral("gone"));
  ASSERT_TRUE(QDir().mkpath(gone));
  ASSERT_TRUE(w->directory->setPath(gone));
  ASSERT_TRUE(QDir(gone).removeRecursively());
  startWith(QString::fromStdString(f.id));
  ASSERT_EQ(fakes.boxes.shown.size(), 1u);
  // The message gives the full path: the folder, a slash and the file name derived from the film's
  // name.
  EXPECT_EQ(fakes.boxes.shown[0].text, QStringLiteral("Nem sikerült létrehozni a fájlt: ") + gone +
                                           QLatin1Char('/') +
                                           fileNameOf(QString::fromStdString(f.name)));
  EXPECT_EQ(w->info->text(), QStringLiteral("Hiba történt"));
  EXPECT_FALSE(w->isDownloading);
}

TEST_F(FilmTest, CatalogueLoadInsideASliceLeavesTheFilmIntact) {
  service::FilmSpec f =
      service::makeFilm("big", "Nagy", {200000, 200000, 200000, 200000, 200000, 200000});
  // The slow slice keeps the download busy long enough for the catalogue click to land inside it.
  f.slices[3].fault = Fault::Slow;
  server.addFilm(f);
  server.setCatalogue(
      net::toCp1250(QStringLiteral("1\tegy\tElső film\n2\tketto\tMásodik\n")).toStdString());
  // Open the catalogue while the slow slice is being read.
  const std::string slow = sliceTarget(f, 3);
  bool clickedDuringDownload = false;
  // The click is queued to the window, so it runs from the event loop while the download yields,
  // not inside the request observer.
  server.setRequestObserver([&](const service::LoggedRequest& r) {
    if (r.target != slow) return;
    QMetaObject::invokeMethod(
        w.get(),
        [&] {
          // Recorded at click time, to show that the click really came during the download.
          clickedDuringDownload = w->isDownloading;
          QTest::mouseClick(w->Command1, Qt::LeftButton);
        },
        Qt::QueuedConnection);
  });
  startWith(QStringLiteral("big"));
  EXPECT_TRUE(clickedDuringDownload);
  EXPECT_EQ(fileBytes(QStringLiteral("Nagy")), service::filmContent(f));
  // The two catalogue lines load as two list entries while the film still completes byte-exact.
  EXPECT_EQ(w->Lista->count(), 2);
  EXPECT_EQ(w->info->text(), QStringLiteral("Kész: Nagy.mpg"));
}

}  // namespace
