/*
 * Keeps each slice's stated facts and held bytes consistent: every change (tell, grow, cut, place)
 * ends in settle(), which recomputes the open slice and the starts and drops whatever lies beyond
 * the open slice. encode and load carry the ledger through the work file's mark, either as one
 * line per slice or as a count and a SHA-256 digest; load then lays the facts it reads over the
 * file's length with place().
 */
#include "download/ledger.h"

#include <QCryptographicHash>
#include <QList>
#include <algorithm>

#include "net/fetch.h"

namespace download {

namespace {
// The largest total a mark line may state; a line stating more ends the reading there.
constexpr std::uint64_t kLargestSlice = std::uint64_t(1) << 50;
}  // namespace

std::uint64_t Ledger::length() const {
  // With every slice whole, the file ends after the last slice (totals 100 and 100 give 200);
  // otherwise it ends at the open slice's start plus what that slice holds.
  if (open_ == count()) return slices_.empty() ? 0 : slices_.back().start + slices_.back().total;
  return slices_[std::size_t(open_)].start + slices_[std::size_t(open_)].held;
}

Held Ledger::held(int i) const {
  const Slice& s = slices_[std::size_t(i)];
  // A torn slice's validator proves nothing of its bytes.
  return {s.held, s.total, s.torn ? QByteArray() : s.validator, s.current};
}

void Ledger::tell(int i, std::uint64_t total, const QByteArray& validator) {
  Slice& s = slices_[std::size_t(i)];
  s.total = total;
  s.validator = validator;
  s.told = true;
  settle();
}

void Ledger::grow(std::uint64_t n) {
  Slice& s = slices_[std::size_t(open_)];
  s.held += n;
  s.current = true;
  settle();
}

void Ledger::cut(std::uint64_t length) {
  for (Slice& s : slices_) {
    const bool placed = &s - slices_.data() <= open_;
    // Only slices up to the open one can hold bytes. Example: totals 100 and 100, open slice 1
    // holding 50, cut(120): slice 0 keeps 100 and slice 1 keeps 20.
    s.held = placed && s.start < length ? std::min(s.held, length - s.start) : 0;
    // A slice left empty has nothing to prove and nothing torn.
    if (s.held == 0) s.current = s.torn = false;
  }
  settle();
}

void Ledger::forgetProofs() {
  for (Slice& s : slices_) s.current = false;
}

bool Ledger::ready(std::uint64_t fileLength, std::uint64_t durable) const {
  if (open_ != count() || length() != fileLength || durable != fileLength) return false;
  return std::all_of(slices_.begin(), slices_.end(),
                     [](const Slice& s) { return s.whole() && s.current; });
}

void Ledger::settle() {
  // Each start is the sum of the whole slices before it, and the first slice that is not whole
  // becomes open. Bytes counted after it cannot lie in the file, so their count and proof are
  // dropped.
  open_ = 0;
  std::uint64_t at = 0;
  for (; open_ < count(); ++open_) {
    Slice& s = slices_[std::size_t(open_)];
    s.start = at;
    if (!s.whole()) break;
    at += s.total;
  }
  for (int i = open_ + 1; i < count(); ++i) {
    slices_[std::size_t(i)].held = 0;
    slices_[std::size_t(i)].current = false;
  }
}

QByteArray Ledger::line(int i) const {
  const Slice& s = slices_[std::size_t(i)];
  return "s " + QByteArray::number(qulonglong(s.total)) + ' ' +
         (s.validator.isEmpty() || s.torn ? QByteArray("-") : s.validator) + '\n';
}

QByteArray Ledger::digest(int slices) const {
  QCryptographicHash h(QCryptographicHash::Sha256);
  for (int i = 0; i < slices; ++i) h.addData(line(i));
  return h.result().toHex();
}

QByteArray Ledger::encode(std::size_t limit) const {
  // The open slice gets a line only once it holds bytes.
  const int n = open_ + (open_ < count() && slices_[std::size_t(open_)].held > 0 ? 1 : 0);
  QByteArray out;
  // The loop stops adding lines as soon as the text passes limit; the digest form then replaces
  // all of them.
  for (int i = 0; i < n && std::size_t(out.size()) <= limit; ++i) out += line(i);
  if (std::size_t(out.size()) <= limit) return out;
  return "d " + QByteArray::number(n) + ' ' + digest(n) + '\n';
}

std::optional<Ledger::Digest> Ledger::load(const QByteArray& payload, std::uint64_t fileLength) {
  const QList<QByteArray> lines = payload.split('\n');
  // A digest mark leaves the ledger unchanged and is returned to the caller.
  if (lines.front().startsWith("d ")) {
    const QList<QByteArray> f = lines.front().split(' ');
    const std::optional<std::uint64_t> n = f.size() == 3 ? net::decimal(f[1]) : std::nullopt;
    if (!n || *n > std::uint64_t(count()) || f[2].size() != 64) return std::nullopt;
    return Digest{int(*n), f[2]};
  }
  // Facts as far as they are well formed and fit the film: what lies beyond is not placed.
  for (int i = 0; i < count() && i < lines.size(); ++i) {
    const QByteArray& l = lines[i];
    const qsizetype space = l.indexOf(' ', 2);
    if (!l.startsWith("s ") || space < 0) break;
    const std::optional<std::uint64_t> total = net::decimal(l.mid(2, space - 2));
    const QByteArray validator = l.mid(space + 1);
    if (!total || *total > kLargestSlice) break;
    if (validator != "-" && !isStrongValidatorForm(validator)) break;
    tell(i, *total, validator == "-" ? QByteArray() : validator);
  }
  place(fileLength);
  return std::nullopt;
}

void Ledger::place(std::uint64_t fileLength) {
  std::uint64_t at = 0;
  bool ended = false;
  for (Slice& s : slices_) {
    s.current = false;
    s.held = 0;
    // Untold slices, and every slice after the first one the file ends in or stops short of, hold
    // nothing.
    if (ended || !s.told || at >= fileLength) {
      ended = true;
      continue;
    }
    // A slice of no stated length holds the rest; the first one the file ends in is open.
    s.held = s.total ? std::min(s.total, fileLength - at) : fileLength - at;
    ended = !s.whole();
    at += s.held;
  }
  settle();
}

}  // namespace download
