// Whether bytes the work file holds of a slice are the host's current bytes of it. One rule,
// asked by every stage of a film's download (continuing a work file, proving its slices,
// continuing or retrying a slice): a held byte stays only with a proof, never because of
// where it sits.
//   Current:   fetched (or proven) in this run, since the slice's last failed try.
//   Validator: the answer repeats the strong validator the held bytes came with.
//   Compared:  every held byte was compared with the host's own and is the same.
// An answer of another version (another strong validator, one that appears or goes away,
// another length) replaces the slice; an answer that disagrees with itself or with what was
// asked proves nothing and is tried again.
#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <optional>

namespace download {

// The answer's strong validator, fit for If-Range; empty when it has none: exactly one
// ETag line holding one strong tag (never a weak "W/" one, never a list); without any ETag,
// one Last-Modified at least 60 s before the same answer's Date. Anything else is none.
QByteArray strongValidator(const QList<QByteArray>& etags, const QList<QByteArray>& lastModified,
                           const QByteArray& date);
// A validator read back from a mark still has the form of one.
bool isStrongValidatorForm(const QByteArray& validator);

// "bytes FIRST-LAST/TOTAL" (a 206), or "bytes */TOTAL" (a 416): first and last then absent.
struct ContentRange {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parseContentRange(const QByteArray& value);

enum class Proof { None, Current, Validator, Compared };

// What the file holds of one slice, as the ledger knows it.
struct Held {
  std::uint64_t bytes = 0;  // how many (the question is about them; never 0)
  std::uint64_t total = 0;  // the slice's length the host stated; 0: none yet
  QByteArray validator;     // the strong validator they came with; empty: none
  bool current = false;     // already proven in this run
};

// What was asked of the host.
struct Asked {
  bool ranged = false;
  std::uint64_t first = 0;            // the Range's first byte
  std::optional<std::uint64_t> last;  // its last; absent: to the end
  bool ifRange = false;               // Held::validator went into If-Range
};

// What the answer says: its head, then what its bytes showed.
struct Evidence {
  int status = 0;  // 0: no answer
  bool mayPass = false;
  std::optional<std::uint64_t> length;  // Content-Length
  std::optional<ContentRange> range;    // a well-formed Content-Range
  QByteArray validator;                 // strong; empty: none
  enum class Bytes { Unread, Same, Differ, Short } bytes = Bytes::Unread;
};

// The length of the slice the answer states (a 200's Content-Length, a Content-Range's
// total); 0: none.
std::uint64_t statedTotal(const Evidence& e);
// The answer's body is the whole slice from its first byte (a 200, or a 206 of all of it).
bool carriesWholeSlice(const Evidence& e);

struct Judgement {
  enum Kind {
    Kept,      // the held bytes stay; proof says by what; the body goes on from the asked byte
    Compare,   // the body resends the held bytes: compare every one as it comes, then judge
    Complete,  // a 416: the slice is exactly the held bytes
    Replace,   // another version of the slice: the held bytes are not proven by it
    Broken,    // no proof either way, for a cause that may pass: asked again
    Final,     // no proof either way, and asking again will not help
  } kind = Final;
  Proof proof = Proof::None;
  const char* why = "";

  bool operator==(const Judgement& o) const { return kind == o.kind && proof == o.proof; }
};

Judgement judgeHeld(const Held& held, const Asked& asked, const Evidence& e);

}  // namespace download
