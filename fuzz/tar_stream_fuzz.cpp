// The streaming tar parser over arbitrary bytes.
//
// Input: a mode byte, then the archive. The mode picks the lengths the
// memory source hands on and what is done with each entry's data (read
// whole in pieces, read in part, skipped, or left for Next to skip).
//
// Every entry's data must be the input's own bytes at the offset the
// parser stands at after its headers; offsets only grow, stay on block
// boundaries and within the input; damage is raised as Damaged and as
// nothing else.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "job/job_error.h"
#include "tar/tar_stream_reader.h"

namespace {

using quorvex::fuzz::Fail;
using quorvex::job::Code;
using quorvex::job::JobError;
using quorvex::tar::TarStreamEntry;
using quorvex::tar::TarStreamReader;

constexpr std::uint64_t kBlock = 512;

std::vector<std::uint8_t> SourcePattern(std::uint8_t mode) {
  switch (mode % 4) {
    case 0:
      return {};
    case 1:
      return {1, 200, 0};
    case 2:
      return {255, 13};
    default:
      return {0, 7};
  }
}

enum class Action { ReadAll, ReadPart, Skip, Leave };

Action ActionFor(std::uint8_t mode, std::size_t index) {
  return static_cast<Action>(((mode >> 2) + index) % 4);
}

// Reads the current entry's data in pieces of varying length and checks
// each against the input; whole: to the end, else a part of it.
void ReadData(TarStreamReader& reader, const TarStreamEntry& entry, const std::uint8_t* data,
              std::size_t size, std::uint64_t start, bool whole) {
  static const std::size_t kPieces[] = {1, 511, 4096, 65536};
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t got = 0;
  const std::uint64_t stop = whole ? entry.size : entry.size / 2;
  for (std::size_t turn = 0; got < stop || whole; ++turn) {
    const std::size_t ask = kPieces[turn % 4];
    const std::size_t n = reader.ReadData(buffer.data(), ask);
    if (n > ask) Fail("ReadData handed on more than asked");
    if (n == 0) break;
    if (start + got + n > size) Fail("entry data beyond the end of the input");
    if (std::memcmp(buffer.data(), data + start + got, n) != 0) {
      Fail("entry data differs from the input at " + std::to_string(start + got));
    }
    got += n;
    if (got > entry.size) Fail("more data than the entry's size");
    if (reader.offset() != start + got) Fail("offset does not follow the data read");
  }
  if (whole) {
    if (got != entry.size) Fail("ReadData ended before the entry's size");
    if (reader.ReadData(buffer.data(), 1) != 0) Fail("data after the entry's end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  if (inputSize == 0) return 0;
  const std::uint8_t mode = input[0];
  const std::uint8_t* data = input + 1;
  const std::size_t size = inputSize - 1;

  quorvex::fuzz::MemorySource source(data, size, SourcePattern(mode));
  TarStreamReader reader(source);
  TarStreamEntry entry;
  std::uint64_t lastEnd = 0;  // where the previous entry's data ended
  std::size_t index = 0;
  try {
    while (reader.Next(entry)) {
      const std::uint64_t start = reader.offset();
      if (entry.headerOffset % kBlock != 0 || start % kBlock != 0) Fail("off a block boundary");
      if (entry.headerOffset < lastEnd || start <= entry.headerOffset) {
        Fail("entry at " + std::to_string(entry.headerOffset) + " out of order");
      }
      if (start > size) Fail("headers beyond the end of the input");
      if (reader.offset() != source.consumed()) Fail("offset differs from the bytes read");
      switch (ActionFor(mode, index)) {
        case Action::ReadAll:
          ReadData(reader, entry, data, size, start, true);
          break;
        case Action::ReadPart:
          ReadData(reader, entry, data, size, start, false);
          break;
        case Action::Skip:
          reader.SkipData();
          if (reader.offset() != start + entry.size) Fail("SkipData stops elsewhere");
          break;
        case Action::Leave:
          break;
      }
      lastEnd = start + entry.size;
      ++index;
    }
    if (reader.offset() > size) Fail("offset beyond the end of the input");
    if (reader.Next(entry)) Fail("an entry after the end of the archive");
  } catch (const JobError& e) {
    if (e.code() != Code::Damaged) Fail(std::string("the parser raised: ") + e.what());
  } catch (const std::exception& e) {
    Fail(std::string("unexpected exception: ") + e.what());
  }
  return 0;
}
