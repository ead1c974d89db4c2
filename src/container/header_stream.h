// The four header lines of an Android backup, read from a stream:
//
//   ANDROID BACKUP\n   <format version 1-5>\n   <compressed 0|1>\n
//   <encryption "none" | "AES-256">\n
//
// Lines are read one byte at a time (give a buffered source) and bounded in
// length, so that no input makes them grow.
#pragma once

#include <cstdint>
#include <string>

#include "stream/file_stream.h"

namespace quorvex::container {

constexpr int kMinFormatVersion = 1;
constexpr int kMaxFormatVersion = 5;
constexpr const char* kEncryptionNone = "none";
constexpr const char* kEncryptionAes256 = "AES-256";

struct StreamHeader {
  int formatVersion = 0;
  bool compressed = false;
  bool encrypted = false;
  std::string encryption;          // "none" or "AES-256"
  std::uint64_t headerLength = 0;  // bytes of the four lines
};

// Reads the four lines. Raises job::JobError:
//   NotBackup    the first line is not "ANDROID BACKUP" (or the input ends
//                or holds a line too long before it is complete);
//   Unsupported  a format version outside 1-5, a compressed flag other than
//                0 or 1, an encryption other than "none" and "AES-256";
//   Damaged      the input ends inside lines 2-4;
// and the errors of the source.
StreamHeader ReadStreamHeader(stream::BufferedSource& source);

// Reads one line ending in '\n' (not included) of at most maxLength bytes;
// false when the input ends first or the line is longer. length counts the
// bytes consumed.
bool ReadHeaderLine(stream::BufferedSource& source, std::size_t maxLength, std::string& line,
                    std::uint64_t& length);

}  // namespace quorvex::container
