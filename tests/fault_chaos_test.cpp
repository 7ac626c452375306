// A seeded chaos run: many films through the window against a service that picks each
// slice answer's fault from a seed, with stops, restarts and films (or some of their slices)
// replaced between runs. After every run: "Kész" means the file is the film the host serves
// now; what the work file's mark vouches for is made of versions of the film's slices;
// nothing under the final name changes unless a whole film replaces it.
// ZELVO_CHAOS_FILMS sets how many films (scripts/test --stress runs thousands); a failure
// names its seed, and ZELVO_CHAOS_SEED=<seed> ZELVO_CHAOS_FILMS=1 replays it.
#include <sys/xattr.h>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <sstream>

#include "tests/fault_fixture.h"

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

bool isPrefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// What the work file's mark vouches for: its length (what a finished sync put on the disk),
// and of each slice whether it names the validator the slice's bytes are proven by (the
// others are compared byte for byte before they are kept: they may hold anything).
struct Marked {
  std::size_t length = 0;
  std::vector<bool> validated;
};
Marked readMark(const QString& work) {
  char bytes[4096];
  const ssize_t n =
      ::getxattr(QFile::encodeName(work).constData(), "user.zelvo.work", bytes, sizeof bytes);
  Marked m;
  std::istringstream lines(std::string(bytes, std::size_t(std::max<ssize_t>(n, 0))));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("len ", 0) == 0) m.length = std::strtoull(line.c_str() + 4, nullptr, 10);
    if (line.rfind("s ", 0) == 0) m.validated.push_back(line.back() != '-');
  }
  return m;
}

// The host of each seed is drawn too: its validators (strong, weak, none, several, some that
// come and go), whether it honours Range and If-Range, whether and when its film changes
// (wholly or some slices between runs, one slice between two tries), and what happens to the
// work file between runs (nothing, zeros past its end as a crash may leave, cut short).
TEST_F(FaultTest, ChaosRunKeepsEveryFileTrue) {
  const std::uint64_t films = envNumber("ZELVO_CHAOS_FILMS", 30);
  const std::uint64_t firstSeed = envNumber("ZELVO_CHAOS_SEED", 20261208);
  for (std::uint64_t seed = firstSeed; seed < firstSeed + films; ++seed) {
    SCOPED_TRACE("chaos seed " + std::to_string(seed));
    watchdog_.kick();  // a hang is one film that does not end
    std::mt19937_64 rng(seed);
    const auto pick = [&rng](std::uint64_t n) { return rng() % n; };
    std::vector<std::uint64_t> sizes(1 + pick(4));
    for (auto& size : sizes) size = 10000 + pick(140000);
    const std::string id = "kaosz" + std::to_string(seed);
    service::FilmSpec f = service::makeFilm(id, "Káosz " + std::to_string(seed), sizes);
    f.validator = service::Validator(pick(9));
    f.ignoresRanges = pick(2) == 1;
    f.ignoresIfRange = pick(2) == 1;
    enum Change { Never, BetweenRuns, SlicesBetweenRuns, BetweenTries };
    const Change change = Change(pick(4));
    if (change == BetweenTries) f.slices[pick(sizes.size())].changeAfter = int(1 + pick(4));
    const bool strong = f.validator == service::Validator::ETag ||
                        f.validator == service::Validator::LastModified ||
                        f.validator == service::Validator::ETagFirst ||
                        f.validator == service::Validator::ETagLater;
    SCOPED_TRACE("validator " + std::to_string(int(f.validator)) + ", ranges " +
                 (f.ignoresRanges ? "ignored" : "honoured") + ", If-Range " +
                 (f.ignoresIfRange ? "ignored" : "honoured") + ", change " +
                 std::to_string(int(change)));
    const QString name = QString::fromStdString(f.name);
    const QString work = pathOf(name) + ".part";
    const auto asked = [&](std::size_t slice) {
      int n = 0;
      for (const auto& r : server.requests()) n += r.target == sliceTarget(f, slice);
      return n;
    };
    // Every version of each slice the host has served, and the film it serves now.
    std::vector<std::vector<std::string>> versions(sizes.size());
    const auto now = [&] {
      std::string film;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int after = f.slices[i].changeAfter;
        const bool changed = after >= 0 && asked(i) > after;
        film += service::sliceContent(f, i, changed);
        for (const bool c : {false, true}) versions[i].push_back(service::sliceContent(f, i, c));
      }
      return film;
    };
    // Each slice the mark vouches for by its validator is one of its versions, or begins
    // like one.
    const auto sliceWise = [&](const std::string& bytes, const Marked& m) {
      for (std::size_t i = 0, at = 0; i < sizes.size() && at < m.length; at += sizes[i++]) {
        const std::string part = bytes.substr(at, std::min(sizes[i], m.length - at));
        if (i < m.validated.size() && m.validated[i] &&
            std::none_of(versions[i].begin(), versions[i].end(),
                         [&](const std::string& v) { return isPrefix(part, v); }))
          return false;
      }
      return true;
    };
    server.setChaos(seed);
    server.clearLog();
    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      if (run > 0 && change == BetweenRuns && pick(2) == 0) f.version = std::to_string(run);
      for (std::size_t i = 0; run > 0 && change == SlicesBetweenRuns && i < sizes.size(); ++i)
        if (f.slices[i].changeAfter < 0 && pick(3) == 0) f.slices[i].changeAfter = asked(i);
      server.addFilm(f);
      const std::string finalBefore = fileBytes(name);
      const std::string workBefore = fileBytes(name, QStringLiteral(".part"));
      const std::int64_t stopAt = pick(2) ? std::int64_t(pick(service::filmContent(f).size())) : -1;
      w->setYieldObserver([&]() {
        if (w->isDownloading && w->film().receivedBytes >= stopAt && stopAt >= 0)
          QTest::mouseClick(w->Go, Qt::LeftButton);
      });
      fakes.boxes.shown.clear();
      startWith(QString::fromStdString(id));
      w->setYieldObserver({});
      const bool done = w->info->text() == QStringLiteral("Kész: ") + name + ".mpg";
      const std::string finalAfter = fileBytes(name);
      // "Kész" is exactly the film the host serves now; otherwise nothing changed there.
      if (done)
        EXPECT_TRUE(finalAfter == now());
      else
        EXPECT_TRUE(finalAfter == finalBefore);
      now();  // the versions served so far
      const std::string held = fileBytes(name, QStringLiteral(".part"));
      if (held != "<missing>") {
        // What the mark vouches for is made of the slices' versions.
        EXPECT_TRUE(held == workBefore || sliceWise(held, readMark(work)))
            << held.size() << " bytes in the work file";
        // What a crash or a full disk may leave of a run that wrote it, for the next run.
        switch (held == workBefore ? 0 : pick(3)) {
          case 1: {
            QFile part(work);
            if (part.open(QIODevice::Append)) part.write(QByteArray(65536, '\0'));
            break;
          }
          case 2: QFile::resize(work, qint64(pick(held.size() + 1))); break;
          default: break;
        }
      }
      if (HasFailure()) return;
      reopenOn(QString::fromStdString(host));  // a stop ended the window's program
      if (done) break;
    }
    // Only a strong validator ever goes into If-Range.
    for (const service::LoggedRequest& r : server.requests()) {
      const auto ifRange = r.header("If-Range");
      EXPECT_TRUE(!ifRange || (strong && ifRange->rfind("W/", 0) != 0)) << *ifRange;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
