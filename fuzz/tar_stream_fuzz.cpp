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
//
// With the mode's high bit set, the rest describes entries instead (name,
// kind, size, mode, time), whose headers are made by the packaging
// writer's rules; the parser must read back exactly those entries.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "job/job_error.h"
#include "tar/tar_entry.h"
#include "tar/tar_stream_reader.h"
#include "tar/tar_stream_writer.h"
#include "tar/tar_writer.h"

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

struct Made {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;
};

std::uint8_t DataByte(std::size_t entry, std::uint64_t at) {
  return static_cast<std::uint8_t>(entry * 31 + at * 7 + 1);
}

// Record: flags (bit 0: folder), name length, name, size (2 bytes), mode
// (2 bytes), time (4 bytes).
void RoundTrip(std::uint8_t mode, const std::uint8_t* data, std::size_t size) {
  std::vector<Made> made;
  std::string archive;
  std::size_t at = 0;
  while (at + 2 <= size && made.size() < 32) {
    Made m;
    m.folder = (data[at] & 1) != 0;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    m.name.assign(reinterpret_cast<const char*>(data) + at + 2, length);
    at += 2 + length;
    // Names from a folder walk hold no NUL and are never empty.
    std::replace(m.name.begin(), m.name.end(), '\0', 'n');
    if (m.name.empty()) m.name = "e";
    std::uint8_t tail[8] = {0};
    const std::size_t n = std::min<std::size_t>(8, size - at);
    std::memcpy(tail, data + at, n);
    at += n;
    m.size = m.folder ? 0 : (tail[0] | tail[1] << 8) % 1500;
    m.mode = (tail[2] | tail[3] << 8) & 07777u;
    m.mtime = static_cast<std::int64_t>(tail[4] | tail[5] << 8 | tail[6] << 16) << (tail[7] % 16);

    quorvex::TarEntry entry;
    quorvex::tar::MakeStreamHeader(m.name, m.folder, m.size, m.mode, m.mtime, entry);
    archive += quorvex::MakePaxHeader(entry);
    archive.append(entry.header.data(), entry.header.size());
    const std::size_t dataAt = archive.size();
    archive.resize(dataAt + m.size);
    for (std::uint64_t i = 0; i < m.size; ++i) {
      archive[dataAt + i] = static_cast<char>(DataByte(made.size(), i));
    }
    archive.append(static_cast<std::size_t>((kBlock - m.size % kBlock) % kBlock), '\0');
    made.push_back(m);
  }
  archive.append(2 * kBlock, '\0');

  quorvex::fuzz::MemorySource source(reinterpret_cast<const std::uint8_t*>(archive.data()),
                                     archive.size(), SourcePattern(mode));
  TarStreamReader reader(source);
  TarStreamEntry entry;
  std::vector<std::uint8_t> buffer(2048);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const Made& m = made[i];
    if (!reader.Next(entry)) Fail("fewer entries read than written");
    if (entry.path != m.name) Fail("name read back as " + entry.path + " for " + m.name);
    if (!entry.failure.empty()) Fail("a written entry fails: " + entry.failure);
    const auto type = m.folder ? quorvex::tar::EntryType::Folder : quorvex::tar::EntryType::File;
    if (entry.type != type || entry.size != m.size || entry.mode != m.mode ||
        entry.mtime != std::min<std::int64_t>(m.mtime, 077777777777)) {
      Fail("kind, size, mode or time read back otherwise for " + m.name);
    }
    std::uint64_t got = 0;
    while (std::size_t n = reader.ReadData(buffer.data(), buffer.size())) {
      for (std::size_t k = 0; k < n; ++k) {
        if (buffer[k] != DataByte(i, got + k)) Fail("data read back otherwise for " + m.name);
      }
      got += n;
    }
    if (got != m.size) Fail("data of another length read back");
  }
  if (reader.Next(entry)) Fail("more entries read than written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  if (inputSize == 0) return 0;
  const std::uint8_t mode = input[0];
  const std::uint8_t* data = input + 1;
  const std::size_t size = inputSize - 1;
  if (mode & 0x80) {
    try {
      RoundTrip(mode, data, size);
    } catch (const std::exception& e) {
      Fail(std::string("writing or reading back raised: ") + e.what());
    }
    return 0;
  }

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
