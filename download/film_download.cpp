#include "download/film_download.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "download/film_logic.h"
#include "net/codepage.h"
#include "net/url.h"

namespace download {

namespace {
const QString kRecordPath = QStringLiteral("/z/e/zelvo/basix2.php?a=");

// "bytes=FIRST-" (to the end) or "bytes=FIRST-LAST".
QByteArray rangeHeader(std::uint64_t first, std::optional<std::uint64_t> last = std::nullopt) {
  return QByteArray("Range: bytes=") + QByteArray::number(qulonglong(first)) + '-' +
         (last ? QByteArray::number(qulonglong(*last)) : QByteArray()) + "\r\n";
}

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

QString sliceFailure(int slice) {
  return QStringLiteral("Nem sikerült letölteni a(z) %1. szeletet.").arg(slice + 1);
}

// Another film's download holds a name: the next copy's, up to this many.
constexpr int kMostCopies = 100;

FilmOutcome failed(const QString& message) { return {FilmResult::Failed, message, {}, {}}; }
const FilmOutcome kStopped{FilmResult::Stopped, {}, {}, {}};

}  // namespace

TextReply fetchReply(net::FetchContext ctx, const QString& mode, const QString& url,
                     const QString& referrer) {
  TextReply reply;
  if (mode == QLatin1String("meret")) {
    reply.text = net::fetchText(ctx, mode, url, referrer);
  } else {
    // Of a reply over its bound only the beginning is ever shown: decoding all of it
    // would double the memory and hold up the window for nothing.
    const QByteArray body = net::fetchBytes(ctx, url, referrer);
    reply.text = net::fromCp1250(ctx.overLimit ? body.left(kOverLimitKept) : body);
  }
  reply.complete = ctx.complete;
  reply.overLimit = ctx.overLimit;
  reply.status = ctx.status;
  reply.mayPass = ctx.mayPass;
  reply.retryAfter = ctx.retryAfter;
  return reply;
}

FilmDownload::FilmDownload(FilmView& view)
    : view_(view), request_(net::HandleSlots{&v_.hSession, &v_.hConnect, &v_.hRequest}) {
  // The mark is the ledger written down, whenever the disk's part of the file changes.
  output_.setMarkSource([this] { return ledger_.encode(OutputFile::kPayloadLimit); });
}

bool FilmDownload::yield() {
  view_.yieldToWindow();
  return !view_.ending();
}

void FilmDownload::abort() {
  request_.close();
  output_.abandon();
}

void FilmDownload::clearProgress() {
  v_.receivedBytes = 0;
  v_.readsSinceUpdate = 0;
  v_.sliceSize = 0;
}

FilmOutcome FilmDownload::run(const QString& identifier, RunFiles* files) {
  FilmOutcome outcome = runSteps(identifier, files);
  request_.close();
  output_.close();  // a stopped film keeps what it received
  // What was pressed during the final sync and rename is handled while still busy, so
  // "Állj!" stops the program rather than starting another film.
  if (outcome.result == FilmResult::Finished && !view_.yieldBeforeStep()) return kStopped;
  return outcome;
}

FilmOutcome FilmDownload::runSteps(const QString& identifier, RunFiles* files) {
  const QString id = identifier;
  if (!yield()) return kStopped;

  // Encoded so that blanks, '&', '#' or line breaks cannot break the request, and so
  // that letters Windows-1250 lacks still reach the service as typed.
  const QString recordUrl = view_.serviceHost() + kRecordPath + net::percentEncodeAsTyped(id);
  const TextReply reply =
      view_.fetchText(QStringLiteral("var"), recordUrl, QString(), kRecordLimit);
  if (view_.ending()) return kStopped;

  // A record cut short may still look well formed, with slices missing: never use one.
  // One over its bound is no record at all.
  FilmRecord record;
  RecordStatus status = RecordStatus::Malformed;
  if (!reply.overLimit) status = parseRecord(reply.complete ? reply.text : QString(), record);
  v_.filmFields = record.filmFields;
  v_.sliceUrls = record.sliceUrls;
  v_.referrerUrl = record.referrerUrl;
  v_.sliceCount = record.sliceCount;
  if (status == RecordStatus::Empty) return failed(QStringLiteral("A szerver nem válaszolt."));
  if (status == RecordStatus::Malformed) return failed(QStringLiteral("A szerver válasza hibás."));

  if (v_.sliceCount == 0) return {FilmResult::Refused, v_.filmFields.at(2), {}, {}};

  if (auto ended = querySize()) return *ended;
  const auto size = parseByteCount(view_.sizeLabel().caption());
  v_.sliceSize = size.value_or(0);
  v_.totalKb = expectedKb(v_.sliceSize, v_.sliceCount);

  if (size && v_.sliceSize >= 10000) {
    view_.setInfo(summaryText(v_.filmFields.at(1), v_.totalKb, userDecimalSeparator()));
    return downloadSlices(id, files);
  }

  // Too small (or no usable size): a broken film, reported back to the service.
  const TextReply answer = view_.fetchText(
      QStringLiteral("var"), recordUrl + QStringLiteral("&action=error"), QString(), kReportLimit);
  if (view_.ending()) return kStopped;
  view_.sizeLabel().setCaption(answer.text);  // over its bound: only its beginning
  return {FilmResult::Reported, view_.sizeLabel().caption(), {}, {}};
}

std::optional<FilmOutcome> FilmDownload::querySize() {
  for (int failures = 0;; ++failures) {
    const TextReply reply =
        view_.fetchText(QStringLiteral("meret"), v_.sliceUrls.at(0), v_.referrerUrl, 0);
    if (view_.ending()) return kStopped;
    view_.sizeLabel().setCaption(reply.text);
    // Only a real answer may call the film too small; a busy host is no broken film, nor
    // is a 206 to a request without a range.
    if (!RetryRules::mayPass(reply.status, reply.mayPass) && reply.status != 206)
      return std::nullopt;
    if (failures == rules_.retries) return failed(sliceFailure(0));
    if (!waitToRetry(0, failures, reply.retryAfter)) return kStopped;
  }
}

// Every 100th 64-byte read, counted as PieceReads counts them, updates the figures.
void FilmDownload::countReads(std::int32_t reads) {
  for (; reads > 0; --reads)
    if (++v_.readsSinceUpdate == kReadsPerUpdate) updateProgress();
}

void FilmDownload::updateProgress() {
  v_.readsSinceUpdate = 0;
  const Progress p = progressNumbers(v_.receivedBytes, v_.totalKb, view_.barLength());
  v_.barWidth = p.barWidth;
  v_.percentDone = p.percentDone;
  view_.showFigures({v_.receivedBytes, v_.totalKb, v_.percentDone, v_.barWidth});
}

FilmDownload::Name FilmDownload::nameOf(int copy) const {
  const QString filmName = v_.filmFields.at(2);
  return {outputFileName(filmName, copy), outputPath(view_.targetFolder(), filmName, copy), copy};
}

FilmDownload::Name FilmDownload::chooseName(const QString& identifier, RunFiles* files) const {
  // Another film finished in this run under the same name keeps its file.
  int copy = 1;
  for (; files; ++copy) {
    const auto taken = files->find(outputFileName(v_.filmFields.at(2), copy));
    if (taken == files->end() || taken->second == identifier) break;
  }
  return nameOf(copy);
}

FilmOutcome FilmDownload::downloadSlices(const QString& identifier, RunFiles* files) {
  view_.setBarWidth(0);
  Name name = chooseName(identifier, files);
  v_.receivedBytes = 0;
  v_.readsSinceUpdate = 0;
  ledger_ = Ledger(int(v_.sliceUrls.size()));
  retried_ = false;
  diskFailures_ = 0;
  if (auto ended = openWorkFile(identifier, name)) return *ended;
  // Only the whole film, every slice proven current and all of it on the disk, takes the final
  // name. A sync that fails on the way loses what it should have put there: fetched again.
  for (;;) {
    if (auto ended = settle(name)) return *ended;
    if (waitForDisk()) break;
    if (view_.ending()) return kStopped;
    if (!output_.lost() || !recoverLostWrites()) return writeFailed(name);
  }
  return commit(identifier, name, files);
}

std::optional<FilmOutcome> FilmDownload::openWorkFile(const QString& identifier, Name& name) {
  OutputFile::Found found;
  OutputFile::Opened opened;
  // A download of another film of the same name holds it: this one takes the next free name.
  while ((opened = output_.open(view_.targetFolder(), name.fileName,
                                workKey(identifier, name.fileName, v_.sliceUrls), &found)) ==
             OutputFile::Opened::BusyOther &&
         name.copy < kMostCopies)
    name = nameOf(name.copy + 1);
  if (opened == OutputFile::Opened::Busy)
    return failed(QStringLiteral("Ez a film már letöltés alatt áll: ") + name.path);
  if (opened == OutputFile::Opened::Refused || opened == OutputFile::Opened::BusyOther)
    return failed(QStringLiteral("Nem sikerült létrehozni a fájlt: ") + name.path);
  if (opened == OutputFile::Opened::Fresh) return std::nullopt;
  return resume(found, name);
}

// The mark places what it can of the file (what a finished sync put on the disk, laid out by
// the slices' stated lengths); the rest goes. settle() then proves every held slice.
std::optional<FilmOutcome> FilmDownload::resume(const OutputFile::Found& found, const Name& name) {
  const std::optional<Ledger::Digest> digest = ledger_.load(found.payload, found.length);
  if (digest) {
    if (auto ended = learnFacts(*digest, found.length, name)) return ended;
  }
  if (!cutTo(ledger_.length()))
    return failed(QStringLiteral("Nem sikerült létrehozni a fájlt: ") + name.path);
  v_.receivedBytes = std::int64_t(ledger_.length());
  if (ledger_.length() > 0)
    view_.setInfo(QStringLiteral("Folytatom: %1Kb megvan")
                      .arg(formatNumber(roundHalfEven(double(ledger_.length()) / 1024.0),
                                        userDecimalSeparator())));
  return std::nullopt;
}

// One small request a slice tells its length and validator; a slice that answers with its
// validator is proven by it, once the digest shows these are the facts the file was held by.
std::optional<FilmOutcome> FilmDownload::learnFacts(const Ledger::Digest& digest,
                                                    std::uint64_t length, const Name& name) {
  std::vector<int> validated;
  for (int i = 0; i < digest.slices; ++i) {
    for (int failures = 0;; ++failures) {
      sendSliceRequest(i, rangeHeader(0, 0));
      if (view_.ending()) return kStopped;
      const Evidence e = answerEvidence();
      const QByteArray retryAfter = request_.header("Retry-After");
      request_.close();
      const bool told = (e.status == 200 && e.length && *e.length) ||
                        (e.status == 206 && e.range && e.range->first == 0 && e.range->last == 0);
      if (told) {
        ledger_.tell(i, statedTotal(e), e.validator);
        if (!e.validator.isEmpty()) validated.push_back(i);
        break;
      }
      if (!RetryRules::mayPass(e.status, e.mayPass) || failures == rules_.retries)
        return failed(sliceFailure(i));
      if (!waitToRetry(i, failures, retryAfter)) return kStopped;
    }
  }
  if (ledger_.digest(digest.slices) != digest.sum) {  // the host's slices are others now
    ledger_ = Ledger(ledger_.count());
    return output_.startOver()
               ? std::nullopt
               : std::optional(
                     failed(QStringLiteral("Nem sikerült létrehozni a fájlt: ") + name.path));
  }
  ledger_.place(length);
  for (const int i : validated)
    if (ledger_[i].whole()) ledger_.prove(i);
  return std::nullopt;
}

std::optional<FilmOutcome> FilmDownload::settle(const Name& name) {
  for (int rounds = 0, i = 0;;) {
    if (!recoverLostWrites()) return writeFailed(name);
    i = std::min(i, ledger_.open());
    for (; i < ledger_.count() && ledger_[i].whole() && ledger_[i].current;) ++i;
    if (i < ledger_.count()) {
      if (auto ended = withTries(i, name)) return ended;
      continue;
    }
    if (output_.lost()) continue;
    // The film was tried again somewhere: every slice is proven against the host as it is now.
    if (!retried_) return std::nullopt;
    if (++rounds > rules_.retries) return failed(sliceFailure(checking_));
    retried_ = false;
    ledger_.forgetProofs();
    i = 0;
  }
}

bool FilmDownload::recoverLostWrites() {
  if (!output_.lost()) return true;
  // What lies past the last good sync may never reach the disk: fetched again, once.
  if (++diskFailures_ > 1 || !cutTo(output_.durable())) return false;
  output_.forgetLoss();
  return true;
}

bool FilmDownload::cutTo(std::uint64_t length) {
  if (length > output_.size()) return false;
  ledger_.cut(length);
  v_.receivedBytes = std::int64_t(ledger_.length());
  return output_.truncate(ledger_.length());
}

std::optional<FilmOutcome> FilmDownload::withTries(int slice, const Name& name) {
  v_.loopItem = v_.sliceUrls.at(slice);
  checking_ = slice;
  // A slice that fails for good leaves the file as it was before its tries, unless its bytes
  // gave way to another version's: then it holds none of them.
  const std::uint64_t start = ledger_[slice].start, before = ledger_[slice].held;
  rewrote_ = false;
  bool whole = false;
  for (int failures = 0;; ++failures) {
    const Try t = trySlice(slice, whole);
    request_.close();
    if (t.kind == Try::Stopped || view_.ending()) return kStopped;
    if (t.kind == Try::WriteFailed) return writeFailed(name);
    if (output_.lost() || t.kind == Try::Complete) return std::nullopt;  // settle() recovers
    whole = whole || t.kind == Try::Replaced;
    if (t.kind == Try::Final || failures == rules_.retries) {
      const bool gone = rewrote_ || whole;
      if ((gone || slice == ledger_.open()) && !cutTo(gone ? start : start + before))
        return writeFailed(name);
      return failed(sliceFailure(slice));
    }
    if (t.kind == Try::Unfinished) continue;  // the rest, at once: no try failed
    retried_ = true;
    ledger_.forgetProof(slice);  // what it holds is proven again by the next answer
    if (t.kind == Try::Broken && !waitToRetry(slice, failures, t.retryAfter)) return kStopped;
  }
}

// What is asked follows from what the ledger holds of the slice: nothing (or another version
// to be replaced): all of it; bytes proven in this run: the rest; else the rest with the
// slice's strong validator in If-Range (for a whole slice one byte of it), or, without a
// validator, all of it again, every held byte to be compared.
FilmDownload::Try FilmDownload::trySlice(int slice, bool whole) {
  const Ledger::Slice& s = ledger_[slice];
  const QByteArray validator = ledger_.held(slice).validator;
  Asked asked;
  QByteArray lines;
  if (s.held > 0 && !whole) {
    asked.ranged = true;
    asked.ifRange = !validator.isEmpty();
    if (!s.current && asked.ifRange && s.whole()) asked.last = 0;
    if (s.current || (asked.ifRange && !s.whole())) asked.first = s.held;
    lines = rangeHeader(asked.first, asked.last);
    if (asked.ifRange) lines += "If-Range: " + validator + "\r\n";
  }
  // What the file holds goes out first: compared below, and a sync may take it meanwhile.
  if (!output_.flush()) return {Try::WriteFailed, {}};
  sendSliceRequest(slice, lines);
  if (view_.ending()) return {Try::Stopped, {}};
  const Evidence e = answerEvidence();
  pieces_ = PieceReads();
  return asked.ranged ? follow(slice, asked, e) : firstAnswer(slice, e);
}

// The answer to a request without Range: the slice from its first byte.
FilmDownload::Try FilmDownload::firstAnswer(int slice, const Evidence& e) {
  if (e.status == 0) return {e.mayPass ? Try::Broken : Try::Final, {}};
  if (RetryRules::mayPass(e.status, false)) return {Try::Broken, request_.header("Retry-After")};
  if (e.status == 206) return {Try::Broken, {}};  // a broken answer to a plain GET
  if (e.status != 200) return {Try::Final, {}};
  if (ledger_[slice].held > 0) return replaceFrom(slice, e);
  ledger_.tell(slice, e.length.value_or(0), e.validator);
  Body body;
  body.end = e.length.value_or(UINT64_MAX);
  return readBody(slice, body);
}

FilmDownload::Try FilmDownload::follow(int slice, const Asked& asked, const Evidence& e) {
  const Judgement j = judgeHeld(ledger_.held(slice), asked, e);
  const Ledger::Slice& s = ledger_[slice];
  switch (j.kind) {
    case Judgement::Broken: return {Try::Broken, request_.header("Retry-After")};
    case Judgement::Final: return {Try::Final, {}};
    case Judgement::Complete:
      ledger_.tell(slice, statedTotal(e), s.validator);
      ledger_.prove(slice);
      return {Try::Complete, {}};
    case Judgement::Replace:
      return carriesWholeSlice(e) ? replaceFrom(slice, e) : Try{Try::Replaced, {}};
    case Judgement::Kept:
    case Judgement::Compare: break;
  }
  if (j.kind == Judgement::Kept && s.whole()) {  // a check: nothing more to read
    ledger_.prove(slice);
    return {Try::Complete, {}};
  }
  if (statedTotal(e) && !s.total) ledger_.tell(slice, statedTotal(e), s.validator);
  Body body;
  body.first = e.status == 206 ? *e.range->first : 0;
  body.end = e.status == 206 ? *e.range->last + 1 : e.length.value_or(UINT64_MAX);
  body.writeFrom = s.held;
  body.compare = ledger_.held(slice).validator.isEmpty();  // else compared, at no cost
  return readBody(slice, body);
}

// The answer is the whole slice, another version of what the file holds: of the same length,
// it is compared and written over from its first differing byte, so that the slices after it
// stay; of another, the file is cut at its start.
FilmDownload::Try FilmDownload::replaceFrom(int slice, const Evidence& e) {
  const std::uint64_t total = statedTotal(e);
  Body body;
  body.end = e.status == 206 ? e.range->total : e.length.value_or(UINT64_MAX);
  body.total = total;
  body.validator = e.validator;
  if (!total || total != ledger_[slice].total) {
    rewrote_ = true;
    if (!cutTo(ledger_[slice].start)) return {Try::WriteFailed, {}};
    ledger_.tell(slice, total, e.validator);
    return readBody(slice, body);
  }
  body.writeFrom = ledger_[slice].held;
  body.compare = body.replacing = true;
  return readBody(slice, body);
}

// The body into the slice, read as a reader of 64-byte pieces counts it (see PieceReads).
FilmDownload::Try FilmDownload::readBody(int slice, Body body) {
  std::uint64_t at = body.first;  // the slice's byte the next one is
  window_.clear();
  for (v_.readMore = true; v_.readMore;) {
    // Never past the body's end: one byte more only shows whether it goes on.
    const std::uint64_t left =
        body.end == UINT64_MAX ? UINT64_MAX : body.end - std::min(at, body.end) + 1;
    std::uint32_t count = 0;
    const char* block = nullptr;  // the bytes where the network layer keeps them
    v_.readMore = request_.view(
        block, std::uint32_t(std::min<std::uint64_t>(pieces_.nextRead(v_.readsSinceUpdate), left)),
        count);
    v_.bytesRead = std::int32_t(count);
    if (!yield()) return {Try::Stopped, {}};
    Try t{Try::Complete, {}};
    if (count > 0 && !takeBytes(slice, body, at, block, count, t)) {
      countReads(pieces_.arrived(count));  // a read all the same
      return t;
    }
    at += count;
    if (!yield()) return {Try::Stopped, {}};
    if (!v_.readMore) {
      countReads(pieces_.ended());
      return {request_.failureMayPass() ? Try::Broken : Try::Final, {}};
    }
    if (count == 0) v_.readMore = false;
    countReads(count > 0 ? pieces_.arrived(count) : pieces_.ended());
  }
  return bodyEnded(slice, body, at);
}

// Bytes [at, at + n) of the slice: those the file holds are compared (or, proven by the
// validator, skipped); from the first that differs, and past the held ones, they are written.
bool FilmDownload::takeBytes(int slice, Body& body, std::uint64_t at, const char* data,
                             std::size_t n, Try& t) {
  const std::uint64_t start = ledger_[slice].start;
  t = {Try::Broken, {}};
  if (at + n > body.end) return false;  // longer than it says: nothing past it is written
  std::size_t from = 0;
  if (at < body.writeFrom) {
    from = std::size_t(std::min<std::uint64_t>(body.writeFrom - at, n));
    const std::size_t same = body.compare ? sameAsFile(start + at, data, from) : from;
    if (same < from) {  // another version from here on: written over from this byte
      rewrote_ = true;
      body.writeFrom = at + same;
      from = same;
      if (slice == ledger_.open() && !cutTo(start + body.writeFrom))
        return t = {Try::WriteFailed, {}}, false;
      if (slice != ledger_.open()) ledger_.tear(slice);
    }
  }
  if (from < n) {
    const std::uint64_t had = ledger_[slice].held;
    if (!output_.writeAt(start + at + from, data + from, n - from))
      return t = {Try::WriteFailed, {}}, false;
    // Written over: from here the slice is the answer's version (the mark vouched for less first).
    if (body.replacing) {
      ledger_.tell(slice, body.total, body.validator);
      body.replacing = false;
    }
    if (slice == ledger_.open() && at + n > had) ledger_.grow(at + n - had);
  }
  v_.receivedBytes = std::int64_t(ledger_.length());
  return true;
}

FilmDownload::Try FilmDownload::bodyEnded(int slice, const Body& body, std::uint64_t at) {
  // An answer that ended before the held bytes, or short of what it said, proves nothing.
  if (at < body.writeFrom || (body.end != UINT64_MAX && at != body.end)) return {Try::Broken, {}};
  if (body.replacing) {  // no byte differed: the held bytes are the new version's too
    ledger_.tell(slice, body.total, body.validator);
    output_.writeMark();
  }
  ledger_.prove(slice);
  const Ledger::Slice& s = ledger_[slice];
  if (s.whole()) return {Try::Complete, {}};
  // A film is never stored in empty slices, nor in one shorter than told; without a stated
  // length, the rest is asked for (the host's 416 states it).
  if (s.held == 0 || s.total) return {Try::Broken, {}};
  return {Try::Unfinished, {}};
}

Evidence FilmDownload::answerEvidence() const {
  Evidence e;
  e.status = request_.status();
  e.mayPass = e.status == 0 && request_.failureMayPass();
  e.length = request_.contentLength();
  const QList<QByteArray> ranges = request_.headerLines("Content-Range");
  if (ranges.size() == 1) e.range = parseContentRange(ranges.front());
  e.validator = strongValidator(request_.headerLines("ETag"), request_.headerLines("Last-Modified"),
                                request_.header("Date"));
  return e;
}

std::size_t FilmDownload::sameAsFile(std::uint64_t offset, const char* data, std::size_t n) {
  std::size_t same = 0;
  while (same < n) {
    const std::uint64_t at = offset + same;
    if (window_.isEmpty() || at < windowAt_ || at >= windowAt_ + std::uint64_t(window_.size())) {
      window_ = output_.readAt(at, std::size_t(64 * 1024));
      windowAt_ = at;
      if (window_.isEmpty()) return same;
    }
    const char* mine = window_.constData() + (at - windowAt_);
    const std::size_t m =
        std::min(n - same, std::size_t(window_.size()) - std::size_t(at - windowAt_));
    const std::size_t equal =
        std::size_t(std::mismatch(data + same, data + same + m, mine).first - (data + same));
    same += equal;
    if (equal < m) return same;
  }
  return same;
}

bool FilmDownload::waitToRetry(int slice, int failures, const QByteArray& retryAfter) {
  view_.setInfo(QStringLiteral("Újrapróbálom: %1. szelet (%2/%3)")
                    .arg(slice + 1)
                    .arg(failures + 1)
                    .arg(rules_.retries));
  view_.waitBeforeRetry(rules_.wait(failures, retryAfter, secondsNow()));
  return !view_.ending();
}

bool FilmDownload::sendSliceRequest(int slice, const QByteArray& headerLines) {
  // A fresh session, connection and request for every request of a slice; a stop given
  // before any of these steps ends the program before it.
  return request_.send(view_.userAgent(), v_.sliceUrls.at(slice), v_.referrerUrl, headerLines,
                       [this] { return view_.yieldBeforeStep(); });
}

// Syncs run beside the window; it handles its events (a stop among them) meanwhile.
bool FilmDownload::waitForDisk() {
  for (;;) {
    output_.collect();
    if (output_.lost() || !output_.isOpen()) return false;
    if (output_.durable() == output_.size() && !output_.syncing()) return true;
    output_.syncSoon();
    if (output_.durable() == output_.size() && !output_.syncing()) return true;
    view_.waitForEvents();
    if (view_.ending()) return false;
  }
}

FilmOutcome FilmDownload::writeFailed(const Name& name) {
  // Only the whole slices that reached the file stay (the mark vouches for what is synced).
  std::uint64_t keep = 0;
  for (int i = 0; i < ledger_.open() && ledger_[i].start + ledger_[i].total <= output_.onDisk();
       ++i)
    keep = ledger_[i].start + ledger_[i].total;
  cutTo(keep);
  output_.close();
  return failed(QStringLiteral("Nem sikerült írni a fájlt: ") + name.path);
}

FilmOutcome FilmDownload::commit(const QString& identifier, const Name& name, RunFiles* files) {
  // An earlier copy is replaced only now. Until the rename is done, the mark says the work
  // file is complete: a later start proves and renames it.
  if (!ledger_.ready(output_.size(), output_.durable()) || !output_.commit()) {
    output_.close();  // the whole film stays in the work file
    return failed(QStringLiteral("Nem sikerült írni a fájlt: ") + name.path);
  }
  if (files) (*files)[name.fileName] = identifier;
  return {FilmResult::Finished, {}, savedFilmName(v_.filmFields.at(2), name.copy), name.path};
}

}  // namespace download
