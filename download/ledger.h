// What the film download knows of each slice of its film, and the one place that says whether
// the work file is the film the host serves now. The work file's mark is this ledger written
// down (what is on the disk is the output file's to say: its durable length).
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "download/proof.h"

namespace download {

class Ledger {
 public:
  struct Slice {
    std::uint64_t total = 0;  // the length the host stated; 0: none yet
    QByteArray validator;     // strong, as the held bytes came with it; empty: none
    std::uint64_t start = 0;  // where it starts in the file (up to the open slice)
    std::uint64_t held = 0;   // its bytes the file holds
    bool told = false;        // an answer told its facts
    bool current = false;     // its held bytes are proven the host's current ones in this run
    // Being written over in place by another version: its bytes are of two versions until it
    // is whole again, so the mark names no validator for it (every byte is then compared).
    bool torn = false;
    bool whole() const { return total > 0 && held == total; }
  };

  explicit Ledger(int count = 0) : slices_(std::size_t(count)) {}
  int count() const { return int(slices_.size()); }
  const Slice& operator[](int i) const { return slices_[std::size_t(i)]; }
  // The first slice the file does not hold whole; count() once it holds every one.
  int open() const { return open_; }
  // The file's length as the ledger sees it: the slices before the open one, and its bytes.
  std::uint64_t length() const;
  Held held(int i) const;

  // An answer told slice i's facts; what the file holds of it is of that version.
  void tell(int i, std::uint64_t total, const QByteArray& validator);
  // n more bytes of the open slice came in, proven by the answer they came with.
  void grow(std::uint64_t n);
  // The file ends at length now (never longer than length()).
  void cut(std::uint64_t length);
  void prove(int i) {
    slices_[std::size_t(i)].current = true;
    slices_[std::size_t(i)].torn = false;
  }
  void tear(int i) { slices_[std::size_t(i)].torn = true; }
  void forgetProof(int i) { slices_[std::size_t(i)].current = false; }
  void forgetProofs();  // a retry: no slice counts as proven any more
  // "Kész": every slice whole, of a length the host stated, proven current in this run, one
  // after another filling the file's fileLength bytes, all of them on the disk.
  bool ready(std::uint64_t fileLength, std::uint64_t durable) const;

  // The mark: one line per slice the file holds bytes of ("s TOTAL VALIDATOR"), or, where
  // those would not fit in limit bytes, their count and a digest of the lines ("d N SHA256").
  QByteArray encode(std::size_t limit) const;
  // Reads a mark back for a file of fileLength bytes; the ledger then holds what it can
  // place. A digest only tells how many slices the file held and what their lines hash to:
  // their facts come from the host (tell), then place() lays them out.
  struct Digest {
    int slices = 0;
    QByteArray sum;
  };
  std::optional<Digest> load(const QByteArray& payload, std::uint64_t fileLength);
  void place(std::uint64_t fileLength);
  QByteArray digest(int slices) const;

 private:
  QByteArray line(int i) const;
  void settle();  // the open slice and the starts, from the facts and what is held

  std::vector<Slice> slices_;
  int open_ = 0;
};

}  // namespace download
