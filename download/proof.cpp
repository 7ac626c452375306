/*
 * Judges whether the bytes a work file already holds of one slice may stay, from what was asked
 * and what the host's answer says. Small parsers turn header text into checked values: a strong
 * validator (an ETag or a dated Last-Modified), a Content-Range, the stated total length.
 * judgeHeld then runs its checks in a fixed order: transport failures, then answers that
 * contradict themselves or the request, then signs of another version, then the 416 case, and only
 * then the proofs. Each verdict carries a short reason text for logs.
 */
#include "download/proof.h"

#include "download/retry.h"
#include "net/fetch.h"

namespace download {

namespace {
Judgement kept(Proof proof, const char* why) { return {Judgement::Kept, proof, why}; }
Judgement no(Judgement::Kind kind, const char* why) { return {kind, Proof::None, why}; }

// At most 512 bytes and no CR or LF, so the value cannot break the header line it is later sent
// in.
bool fit(const QByteArray& v) { return v.size() <= 512 && !v.contains('\r') && !v.contains('\n'); }

// One entity tag: quoted, with no quote (so no list) and no control character inside.
bool isStrongTag(const QByteArray& tag) {
  // Needs an opening and a closing quote, so a weak tag such as W/"x" fails here.
  if (tag.size() < 2 || !tag.startsWith('"') || !tag.endsWith('"') || !fit(tag)) return false;
  // Checks only the bytes between the quotes: a quote, a space, a control byte or DEL rejects the
  // tag.
  for (qsizetype i = 1; i + 1 < tag.size(); ++i)
    if (tag[i] == '"' || static_cast<unsigned char>(tag[i]) < 0x21 || tag[i] == 0x7f) return false;
  return true;
}
}  // namespace

QByteArray strongValidator(const QList<QByteArray>& etags, const QList<QByteArray>& lastModified,
                           const QByteArray& date) {
  // With any ETag, a date may never stand in for it, weak or not.
  if (!etags.isEmpty()) {
    const QByteArray tag = etags.front().trimmed();
    // Two or more ETag lines give no validator, even if the first one is strong.
    return etags.size() == 1 && isStrongTag(tag) ? tag : QByteArray();
  }
  if (lastModified.size() != 1) return {};
  const QByteArray modified = lastModified.front().trimmed();
  const std::optional<std::int64_t> when = net::httpDate(modified);
  const std::optional<std::int64_t> now = net::httpDate(date.trimmed());
  // Example: Last-Modified 30 s before Date gives 30 < 60, so no validator. A date that fails to
  // parse also gives none.
  if (!when || !now || *now - *when < 60 || !fit(modified)) return {};
  return modified;
}

bool isStrongValidatorForm(const QByteArray& v) {
  // A date form must not start with a quote, so a bad tag cannot pass as a date.
  return isStrongTag(v) || (fit(v) && !v.startsWith('"') && net::httpDate(v).has_value());
}

std::optional<ContentRange> parseContentRange(const QByteArray& value) {
  const QByteArray v = value.trimmed();
  const qsizetype slash = v.indexOf('/');
  // Only the "bytes " unit is accepted. The slash must exist before the total is read.
  if (!v.startsWith("bytes ") || slash < 0) return std::nullopt;
  ContentRange c;
  const std::optional<std::uint64_t> total = net::decimal(v.mid(slash + 1));
  // A total of 0 is refused, so every parsed range states a real length.
  if (!total || *total == 0) return std::nullopt;
  c.total = *total;
  // Example: "bytes 0-99/1000" puts the slash at index 10, so span is "0-99" and total is 1000.
  const QByteArray span = v.mid(6, slash - 6);
  if (span == "*") return c;
  const qsizetype dash = span.indexOf('-');
  // dash > 0 refuses a leading dash, so a suffix form like "-5" is not parsed.
  c.first = dash > 0 ? net::decimal(span.left(dash)) : std::nullopt;
  c.last = dash > 0 ? net::decimal(span.mid(dash + 1)) : std::nullopt;
  // Rejects a reversed range and a last byte at or past the total. For a total of 1000, 999 is the
  // highest last byte.
  if (!c.first || !c.last || *c.first > *c.last || *c.last >= c.total) return std::nullopt;
  return c;
}

std::uint64_t statedTotal(const Evidence& e) {
  // A 200 without Content-Length states no length (0).
  if (e.status == 200) return e.length.value_or(0);
  return e.range ? e.range->total : 0;
}

bool carriesWholeSlice(const Evidence& e) {
  if (e.status == 200) return true;
  return e.status == 206 && e.range && e.range->first == 0 && *e.range->last + 1 == e.range->total;
}

Judgement judgeHeld(const Held& held, const Asked& asked, const Evidence& e) {
  using K = Judgement;
  using Bytes = Evidence::Bytes;
  if (e.status == 0) return no(e.mayPass ? K::Broken : K::Final, "no answer");
  if (RetryRules::mayPass(e.status, false)) return no(K::Broken, "the host is busy");
  if (e.status != 200 && e.status != 206 && e.status != 416)
    return no(K::Final, "an answer without the slice");

  // An answer that disagrees with itself or with what was asked proves nothing either way.
  if (e.status == 206) {
    // A 206 needs a first byte, so the "*" form of Content-Range never passes here.
    if (!asked.ranged || !e.range || !e.range->first) return no(K::Broken, "206 without a range");
    // With no asked last byte, the answer must run to total - 1.
    if (*e.range->first != asked.first || *e.range->last != asked.last.value_or(e.range->total - 1))
      return no(K::Broken, "206 of another range than asked");
    if (e.length && *e.length != *e.range->last - *e.range->first + 1)
      return no(K::Broken, "206 whose length is not its range");
  }
  if (e.status == 416 && (!e.range || e.range->first)) return no(K::Broken, "416 without a length");

  // Another version of the slice: another strong validator, or one that appears or goes away
  // (a 416 need not carry one), or another length than the host stated before.
  const bool bare416 = e.status == 416 && e.validator.isEmpty();
  // Only a 416 with no validator at all is excused. A 416 that carries a different one is still
  // another version.
  if (e.validator != held.validator && !bare416)
    return no(K::Replace, "another strong validator, or none");
  const std::uint64_t stated = statedTotal(e);
  // Example: 500 held bytes and a stated total of 400 means a shorter slice, so Replace. A stated
  // 0 skips this check.
  if (stated && ((held.total && stated != held.total) || stated < held.bytes))
    return no(K::Replace, "another length");

  if (e.status == 416) {
    if (stated != held.bytes) return no(K::Broken, "416 before the held end");
    if (held.current) return {K::Complete, Proof::Current, "416: it ends at the held end"};
    if (!bare416 && !held.validator.isEmpty())
      return {K::Complete, Proof::Validator, "416 repeating the validator"};
    return no(K::Broken, "416 that proves nothing of the held bytes");
  }
  // Proofs are tried in order: current first, then the validator, then comparing bytes.
  if (held.current) return kept(Proof::Current, "proven in this run");
  if (!held.validator.isEmpty()) return kept(Proof::Validator, "the host repeats the validator");
  // Nothing else speaks for them: the host's own bytes must, every one of them.
  if (e.status == 206 && *e.range->first != 0)
    return no(K::Broken, "the held bytes are not in the answer");
  // Unread asks the caller to compare the resent bytes as they arrive, then call judgeHeld again
  // with the outcome.
  switch (e.bytes) {
    case Bytes::Unread: return no(K::Compare, "to be compared");
    case Bytes::Same: return kept(Proof::Compared, "the host's bytes are the same");
    case Bytes::Short: return no(K::Broken, "the answer ended before the held bytes");
    case Bytes::Differ: return no(K::Replace, "the host's bytes differ");
  }
  return no(K::Final, "");
}

}  // namespace download
