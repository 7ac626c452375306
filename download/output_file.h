// The output file of a film, written through a work file beside it: a buffered writer (one
// system call per buffer, not per read) into "<name>.part", which takes the final name in one
// step only once the film is complete and on the disk. The disk is never waited for on the
// caller's thread: syncs run beside it, and their end is an event of the caller's event loop.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace download {

class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // What a work file of an earlier run carries: its mark (an extended attribute, so that it
  // goes with the file and nobody can plant it beside a file that is not theirs).
  struct Found {
    QByteArray payload;        // what the film download wrote down (its ledger)
    std::uint64_t length = 0;  // the bytes a finished sync put on the disk, at most the file's
  };
  enum class Opened { Fresh, Kept, Refused, Busy, BusyOther };
  // Opens the work file of fileName in folder and locks it for as long as it is open.
  // Kept: a plain file of the user's with one link and a mark of this key (in *found);
  // writing goes on at its end. Anything else of the user's under the work name is removed
  // (never written through) and a fresh file is made. Refused (touching nothing) when the
  // folder cannot be written to, the name holds something of another user's or a folder, or
  // a folder stands under the final name; Busy (touching nothing) when another download of
  // this film holds it, BusyOther when a download of another film does. Never follows a
  // symbolic link and never leaves the folder. Where the file system has no locks, the film
  // downloads all the same, unguarded.
  Opened open(const QString& folder, const QString& fileName, const QByteArray& key,
              Found* found = nullptr);
  // Drops the work file (never truncated in place) and starts a fresh, empty one.
  bool startOver();
  // The mark's payload, asked for whenever the mark is written: whenever what the disk holds
  // changes (a sync ended, a cut, a write back inside the file), and at writeMark().
  void setMarkSource(std::function<QByteArray()> payload) { payload_ = std::move(payload); }
  bool writeMark();
  // The most a payload may take.
  static constexpr std::size_t kPayloadLimit = 3900;

  // Writes at offset: the file's end, or back inside it. Buffered.
  bool writeAt(std::uint64_t offset, const char* data, std::size_t size);
  bool write(const char* data, std::size_t size) { return writeAt(this->size(), data, size); }
  bool flush();
  // Drops everything after length.
  bool truncate(std::uint64_t length);
  // Up to n bytes of what reached the file, from offset.
  QByteArray readAt(std::uint64_t offset, std::size_t n) const;

  // The bytes below this were on the disk at the end of a sync that succeeded and were not
  // written since: what the mark vouches for.
  std::uint64_t durable() const { return durable_; }
  // A sync failed: what lies past durable() may never reach the disk, whatever a later sync
  // says. The caller cuts it away (or gives up), then forgets the loss.
  bool lost() const { return lost_; }
  void forgetLoss() { lost_ = false; }
  // Starts putting everything written on the disk, beside the caller; never waits.
  void syncSoon();
  bool syncing() const { return bool(job_); }
  // Takes the result of a sync that ended (its end also does this by itself on an event loop).
  void collect();

  // Checks that the work file is still the one written and renames it over the final name
  // (replacing a file there), then closes it. Only a film wholly on the disk is renamed; the
  // mark stays on the work file until the rename has succeeded.
  bool commit();
  // Closes the work file, which keeps what it holds; never waits for the disk.
  bool close();
  // The program ends now: nothing is written, flushed or waited for any more.
  void abandon();
  bool isOpen() const;
  std::uint64_t size() const;
  std::uint64_t onDisk() const { return written_; }  // the part that reached the file

  // Tests: a sync every step bytes (instead of every 32 MiB), run beside the caller, inline
  // (ended before the call that started it returns, so that what the disk holds is known), or
  // held back until released (then run on the releasing thread, their ends events as usual).
  enum class Syncs { Beside, Inline, Held };
  static void setSyncsForTests(std::uint64_t step, Syncs how);
  static void releaseHeldSyncsForTests();

 private:
  struct Descriptor;
  struct Wake;

 public:
  struct Job;  // one sync beside the caller

 private:
  bool createFresh();
  bool stillNamed() const;
  Opened refuse();
  // The plain file (device, inode) under the work name: Kept, Busy, BusyOther, Refused, or
  // Fresh when it is to be replaced.
  Opened keep(std::uint64_t device, std::uint64_t inode, Found* found);
  void lowerDurable(std::uint64_t offset);  // before anything is written there
  void startJob(int kind, std::uint64_t from = 0);
  bool rawWrite(std::uint64_t offset, const char* data, std::size_t n);

  int dirFd_ = -1;
  std::shared_ptr<Descriptor> fd_;  // shared with a sync still running on it
  QByteArray finalName_;
  QByteArray workName_;
  QByteArray key_;
  std::uint64_t written_ = 0;   // the file's length as written (the buffer aside)
  std::uint64_t bufferAt_ = 0;  // where the buffer's first byte goes
  std::vector<char> buffer_;
  std::uint64_t durable_ = 0;
  std::uint64_t lowest_ = 0;    // the lowest offset written since the running sync started
  std::uint64_t nudgedAt_ = 0;  // writing to the disk was last started for the bytes below
  bool lost_ = false;
  std::function<QByteArray()> payload_;
  std::shared_ptr<Job> job_;
  std::shared_ptr<Wake> wake_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

// The key of a film's work file: the final name tells apart two films whose work names had to
// be shortened alike.
QByteArray workKey(const QString& identifier, const QString& fileName, const QStringList& urls);

}  // namespace download
