// The records tests/fs_record.cpp writes, for the crash test to read.
#pragma once

#include <cstdint>

namespace fsrecord {
enum Kind : std::uint8_t {
  Create = 1,  // a file made in the folder: its name
  Open,        // a file of the folder opened: its name
  Write,       // at offset: the bytes
  Truncate,    // to the length in value
  SyncBegin,   // value: the sync's token
  SyncEnd,     // value: its token, negated when the sync failed
  SetMark,     // the extended attribute's new value
  RemoveMark,
  Rename,  // the two names, NUL between them
  Remove,  // a name
  Close,
};
}  // namespace fsrecord
