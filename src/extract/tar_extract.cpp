#include "extract/tar_extract.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <istream>
#include <new>
#include <stdexcept>

#include "extract/extraction_writer.h"
#include "job/job_control.h"
#include "log/log.h"
#include "stream/stream.h"
#include "tar/tar_reader.h"

namespace quorvex {
namespace {

using extract::ExtractionWriter;
using extract::Failure;

// Data passes through at most this much per write. Larger than a block on
// purpose: fewer system calls, and memory stays bounded.
constexpr std::size_t kCopyBufferSize = 64 * 1024;

// The exported way: every colon becomes the token on every system; modes
// and times stay the system's defaults; an existing file is replaced; no
// depth limit; the caller's thread writes every file.
extract::ExtractSettings TarExtractSettings() {
  extract::ExtractSettings settings;
  settings.colonToken = true;
  return settings;
}

// A path for the log: as it is when it is valid UTF-8, otherwise with every
// byte of 0x80 and above written as \xNN.
std::string Printable(const std::string& path) {
  if (platform::IsValidUtf8(path)) return path;
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

int FailEntry(const TarEntry& entry, const std::string& reason) {
  logging::Log(logging::kError, "ExtractTar: cannot extract %s: %s", Printable(entry.path).c_str(),
               reason.c_str());
  return -1;
}

std::string Reason(Failure failure, const std::error_code& ec) {
  switch (failure) {
    case Failure::ParentName:
      return "a component of its name is \"..\"";
    case Failure::Refused:
      return "the name is refused";
    case Failure::LinkOnPath:
      return "a link is on its path";
    case Failure::NotFolder:
      return "a file is in the way";
    case Failure::NoRoot:
      return "the output folder cannot be opened: " + ec.message();
    case Failure::IsProtected:
      return "it is the archive being read";
    case Failure::WriteFailed:
      return "a write failed";
    case Failure::Incomplete:
      return "the archive ends inside its data";
    case Failure::System:
      break;
  }
  return ec ? ec.message() : std::string("the system refused it");
}

// The exported way's wording: each failure logged with the entry's target,
// and the progress moved on with every write.
class LogReport : public extract::ExtractReport {
 public:
  void Begin(const TarEntry& entry) {
    entry_ = &entry;
    dataOffset_ = entry.headerOffset + kTarBlockSize;
    copied_ = 0;
  }
  void Written() override {}
  void Kept() override {}
  void BytesWritten(std::uint64_t n) override {
    copied_ += n;
    ProgressSet(static_cast<std::int64_t>(dataOffset_ + copied_));
  }
  void Failed(Failure failure, const std::string&, const std::error_code& ec) override {
    FailEntry(*entry_, Reason(failure, ec));
  }

 private:
  const TarEntry* entry_ = nullptr;
  std::uint64_t dataOffset_ = 0;
  std::uint64_t copied_ = 0;
};

// An entry's data, as much of it as the archive holds.
class TarEntryData : public stream::Source {
 public:
  TarEntryData(std::istream& tar, const TarEntry& entry)
      : tar_(tar), entry_(entry), size_(EntryDataSize(entry)) {}
  std::size_t Read(std::uint8_t* buffer, std::size_t size) override {
    if (!placed_) {
      placed_ = true;
      if (size_ != 0 && !SeekTarEntryData(tar_, entry_)) size_ = 0;
    }
    if (copied_ >= size_ || !tar_.good()) return 0;
    const std::uint64_t want = std::min<std::uint64_t>({kCopyBufferSize, size, size_ - copied_});
    tar_.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(want));
    const std::streamsize got = tar_.gcount();
    if (got <= 0) return 0;
    copied_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

 private:
  std::istream& tar_;
  const TarEntry& entry_;
  std::uint64_t size_;
  std::uint64_t copied_ = 0;
  bool placed_ = false;
};

// The entry's name as the archive gives it: the extended name, or the
// prefix and name fields joined by '/'.
std::string ArchiveName(const TarEntry& entry) {
  if (entry.extendedPath) return *entry.extendedPath;
  const std::string name = HeaderField(entry.header, kTarNameOffset, kTarNameLength);
  const std::string prefix = HeaderField(entry.header, kTarPrefixOffset, kTarPrefixLength);
  return prefix.empty() ? name : prefix + "/" + name;
}

int WriteEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
               ExtractionWriter& writer, LogReport& report) {
  report.Begin(entry);
  const extract::EntryName name = writer.Resolve(ArchiveName(entry));
  std::string target = outputFolder + platform::kSeparator + name.mapped;
  // The output folder's own forward slashes are mapped too.
  if (platform::kSeparator != '/')
    std::replace(target.begin(), target.end(), '/', platform::kSeparator);
  entry.path = target;
  if (name.parentComponent) {
    writer.Reject(name);
    return -1;
  }
  if (entry.extendedTooLong) return FailEntry(entry, "its extended header is too long");
  if (entry.extendedMalformed) return FailEntry(entry, "its pax header is damaged");
  if (!platform::IsValidUtf8(target)) return FailEntry(entry, "its name is not valid UTF-8");

  if (entry.header[kTarTypeflagOffset] == kTarTypeFolder) {
    if (writer.MakeFolder(name, 0, 0) != ExtractionWriter::Outcome::Written) return -1;
    return entry.truncated ? FailEntry(entry, "the archive ends inside it") : 0;
  }
  TarEntryData data(tar, entry);
  if (writer.WriteFile(name, 0, 0, EntryDataSize(entry), data) !=
      ExtractionWriter::Outcome::Written)
    return -1;
  if (entry.truncated) return FailEntry(entry, "the archive ends inside its data");
  return 0;
}

// One entry; an error raised on the way fails the entry alone.
int ExtractOne(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
               ExtractionWriter& writer, LogReport& report) {
  try {
    return WriteEntry(tar, entry, outputFolder, writer, report);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return FailEntry(entry, e.what());
  }
}

void Protect(ExtractionWriter& writer, const TarExtractOptions& options) {
  for (const platform::FileIdentity& id : options.protectedFiles) writer.Protect(id);
}

}  // namespace

int ExtractTarEntry(std::istream& tar, TarEntry& entry, const std::string& outputFolder,
                    const TarExtractOptions& options) {
  LogReport report;
  ExtractionWriter writer(outputFolder, TarExtractSettings(), report);
  Protect(writer, options);
  return ExtractOne(tar, entry, outputFolder, writer, report);
}

int ExtractTar(std::istream& tar, const std::string& outputFolder,
               const TarExtractOptions& options) {
  if (outputFolder.empty()) {
    logging::Log(logging::kError, "ExtractTar: no output folder");
    return -1;
  }
  if (!platform::IsValidUtf8(outputFolder)) {
    logging::Log(logging::kError, "ExtractTar: the output folder %s is not valid UTF-8",
                 Printable(outputFolder).c_str());
    return -1;
  }
  TarScanner scanner(tar);
  const std::uint64_t total = scanner.length();
  ProgressBegin(Phase::Unpacking, static_cast<std::int64_t>(total));

  int result = 0;
  LogReport report;
  // Not opened here: the output folder is created at the first entry, so
  // that an archive without entries creates nothing.
  ExtractionWriter writer(outputFolder, TarExtractSettings(), report);
  Protect(writer, options);
  TarEntry entry;
  while (scanner.Next(entry)) {
    if (ExtractOne(tar, entry, outputFolder, writer, report) != 0) result = -1;
    ProgressSet(static_cast<std::int64_t>(std::min(total, TarEntryEnd(entry))));
    if (StopRequested()) return -4;
  }
  writer.Finish();
  if (scanner.damaged()) {
    logging::Log(logging::kError, "ExtractTar: the archive is damaged at offset %llu",
                 static_cast<unsigned long long>(scanner.damageOffset()));
    result = -1;
  }
  ProgressSet(static_cast<std::int64_t>(total));
  return result;
}

int ExtractTar(const std::string& tarPath, const std::string& outputFolder,
               const TarExtractOptions& options) {
  std::ifstream tar;
  platform::OpenRead(tar, tarPath);
  if (!tar.is_open()) return -1;
  TarExtractOptions withArchive = options;
  platform::FileIdentity id;
  if (platform::GetFileIdentity(tarPath, id)) withArchive.protectedFiles.push_back(id);
  return ExtractTar(tar, outputFolder, withArchive);
}

}  // namespace quorvex
