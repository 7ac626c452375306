// The film download: record, size query, refusal and error report, then every slice
// appended to one output file. Talks to the window only through FilmView.
#pragma once

#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "download/film_logic.h"
#include "download/film_state.h"
#include "download/ledger.h"
#include "download/output_file.h"
#include "download/proof.h"
#include "download/retry.h"
#include "net/fetch.h"

namespace download {

// Bounds of the service's replies: a record over its bound is unusable; of an error-report
// answer over its bound only the beginning is kept.
constexpr std::size_t kRecordLimit = 16u * 1024 * 1024;
constexpr std::size_t kReportLimit = 1024u * 1024;
constexpr qsizetype kOverLimitKept = 64 * 1024;

// A text reply of the service, as far as it was read.
struct TextReply {
  QString text;            // over the bound: its first kOverLimitKept characters
  bool complete = false;   // the whole answer arrived
  bool overLimit = false;  // reading stopped at the bound
  int status = 0;          // 0: no answer
  bool mayPass = false;    // no answer, for a cause that may pass
  QByteArray retryAfter;
};

// net::fetchText with its outcome as a reply.
TextReply fetchReply(net::FetchContext ctx, const QString& mode, const QString& url,
                     const QString& referrer);

// What the download asks of the window while it runs.
class FilmView {
 public:
  virtual ~FilmView() = default;
  // Lets the window handle its events (the stop command among them); the window may
  // batch these.
  virtual void yieldToWindow() = 0;
  // Before each network step (open, connect, send): handles every pending event, so a
  // stop given before the step ends the program before it. False when it is ending.
  virtual bool yieldBeforeStep() = 0;
  // True once the program is ending (stop command or window closed): do nothing more.
  virtual bool ending() const = 0;
  virtual QString serviceHost() const = 0;
  virtual QString userAgent() const = 0;  // agentName: the user agent of every session
  virtual float barLength() const = 0;    // barFullWidth: the bar's full length, in twips
  virtual QString targetFolder() const = 0;
  // The status line, the caption, the bar (width in twips; the control may refuse a value,
  // which is then skipped).
  virtual void setInfo(const QString& text) = 0;
  virtual void setWindowCaption(const QString& text) = 0;
  virtual void setBarWidth(float twips) = 0;
  // The figures of a progress update, every 100th 64-byte read, up to thousands a second:
  // the window keeps the latest and shows them, their texts written then, at its own pace.
  virtual void showFigures(const Figures& figures) = 0;
  virtual net::TextTarget& sizeLabel() = 0;  // the hidden per-request label
  // At most maxBytes of the body are read (see net::fetchText).
  virtual TextReply fetchText(const QString& mode, const QString& url, const QString& referrer,
                              std::size_t maxBytes) = 0;
  // Waits before a broken slice is tried again, the window live meanwhile; returns early
  // when the program is ending.
  virtual void waitBeforeRetry(std::chrono::milliseconds wait) = 0;
  // Lets the window handle its events until the next one comes (the disk's among them).
  virtual void waitForEvents() = 0;
};

enum class FilmResult {
  Finished,  // every slice is in the file
  Refused,   // the service refused the identifier
  Reported,  // first slice too small; the error report was sent
  Failed,    // unusable reply, file trouble or a broken slice
  Stopped,   // the program is ending
};

// How a film ended, for the window to show.
struct FilmOutcome {
  FilmResult result = FilmResult::Failed;
  // The box text: the refusal, the error report's answer, or what failed.
  QString message;
  // The film's name as saved, and the file's path (Finished).
  QString savedName;
  QString savedPath;
};

// The files of the films finished in one run of the queue, by file name: the identifier
// of the film in each. A different film whose name is taken is saved as "name (2)", ...
using RunFiles = std::map<QString, QString>;

class FilmDownload {
 public:
  explicit FilmDownload(FilmView& view);
  // What the download is doing, for the window to show.
  const FilmState& state() const { return v_; }
  // files, when given, is the run's record of finished films, and learns this one.
  FilmOutcome run(const QString& identifier, RunFiles* files = nullptr);
  // The program is ending: closes the slice transfer's handles; nothing more is written or
  // waited for (the work file's mark vouches for what a finished sync put on the disk).
  void abort();
  // The idle state's reset of the figures.
  void clearProgress();

 private:
  // How one request for a slice ended.
  struct Try {
    enum Kind {
      Complete,     // the slice is whole and proven current
      Stopped,      // the program is ending
      WriteFailed,  // the work file could not be written
      Broken,       // no answer worth keeping, for a cause that may pass: asked again later
      Final,        // no answer worth keeping, and asking again will not help
      Replaced,     // another version of the slice: asked for whole again at once
      Unfinished,   // the body ended without a stated length: the rest asked for at once
    } kind;
    QByteArray retryAfter;
  };
  struct Name {
    QString fileName;
    QString path;
    int copy = 1;
  };
  // How a body is read into the slice.
  struct Body {
    std::uint64_t first = 0;         // the slice's byte the body starts at
    std::uint64_t end = UINT64_MAX;  // where it must end (its range or length); UINT64_MAX: untold
    std::uint64_t writeFrom = 0;     // the bytes below are held: compared or skipped
    bool compare = false;
    bool replacing = false;  // the answer is another version: its facts hold from its first
                             // differing byte (or from its end, when none differs)
    std::uint64_t total = 0;
    QByteArray validator;
  };

  FilmOutcome runSteps(const QString& identifier, RunFiles* files);
  // The size of the first slice, tried again like a slice; an outcome when the film ends.
  std::optional<FilmOutcome> querySize();
  FilmOutcome downloadSlices(const QString& identifier, RunFiles* files);
  Name nameOf(int copy) const;
  Name chooseName(const QString& identifier, RunFiles* files) const;
  // Opens or continues the work file (name moves on past another film's download).
  std::optional<FilmOutcome> openWorkFile(const QString& identifier, Name& name);
  // A work file of an earlier run: the ledger from its mark, the file cut to what it places.
  std::optional<FilmOutcome> resume(const OutputFile::Found& found, const Name& name);
  // A mark that kept only a digest: the slices' facts from the host, held to the digest.
  std::optional<FilmOutcome> learnFacts(const Ledger::Digest& digest, std::uint64_t length,
                                        const Name& name);
  // Every slice whole and proven current: held ones proven, the others fetched; again from
  // the first after a retry.
  std::optional<FilmOutcome> settle(const Name& name);
  std::optional<FilmOutcome> withTries(int slice, const Name& name);  // one slice
  Try trySlice(int slice, bool whole);                                // one request
  Try firstAnswer(int slice, const Evidence& e);
  Try follow(int slice, const Asked& asked, const Evidence& e);
  Try replaceFrom(int slice, const Evidence& e);
  Try readBody(int slice, Body body);
  // Handles body bytes [at, at + n) of the slice; false when they end the try (into t).
  bool takeBytes(int slice, Body& body, std::uint64_t at, const char* data, std::size_t n, Try& t);
  Try bodyEnded(int slice, const Body& body, std::uint64_t at);
  Evidence answerEvidence() const;
  // How many of data's n bytes are the same as the file's from offset.
  std::size_t sameAsFile(std::uint64_t offset, const char* data, std::size_t n);
  bool cutTo(std::uint64_t length);  // the file and the ledger
  // A sync that failed: what it may have lost is cut away and fetched again.
  bool recoverLostWrites();
  FilmOutcome commit(const QString& identifier, const Name& name, RunFiles* files);
  bool waitForDisk();  // everything written is on the disk
  FilmOutcome writeFailed(const Name& name);
  bool sendSliceRequest(int slice, const QByteArray& headerLines);
  // "Újrapróbálom: …" and the wait before the next try; false when the program is ending.
  bool waitToRetry(int slice, int failures, const QByteArray& retryAfter);
  bool yield();  // false when the program is ending
  void countReads(std::int32_t reads);
  void updateProgress();

  FilmState v_;
  FilmView& view_;
  OutputFile output_;
  net::Request request_;  // the slice request under way, in the window's handles
  RetryRules rules_;
  Ledger ledger_;
  PieceReads pieces_;     // the reads of the answer under way
  bool retried_ = false;  // a slice was tried again: every slice is proven again at the end
  bool rewrote_ = false;  // the slice under way gave way to another version
  int diskFailures_ = 0;  // syncs that failed during this film
  int checking_ = 0;      // the slice the last request was for
  QByteArray window_;     // file bytes compared with the host's
  std::uint64_t windowAt_ = 0;
};

}  // namespace download
