// The job API's extraction of a streamed archive: every entry the tar
// stream reader gives goes through the extraction writer with the job's
// settings, and what happens is told through the job's context (counters,
// the first failed entry's code and message). Links are never created. An
// error that every later write would meet too (a full disk) ends the job.
#pragma once

#include <string>

#include "extract/extraction_writer.h"
#include "job/job_context.h"
#include "platform/platform.h"
#include "tar/tar_stream_reader.h"

namespace quorvex::extract {

// What the job's options ask of an extraction.
struct JobExtractOptions {
  bool restoreModes = true;
  bool restoreTimes = true;
  bool keepOldFiles = false;
  int colonToken = -1;  // -1: where names cannot hold a colon; 0: never; 1: always
  // 1: the job's thread writes every file; 0: a few writer threads, as the
  // machine has cores; more: that many writer threads (16 at most).
  int threads = 0;
};

class StreamExtractor {
 public:
  StreamExtractor(job::JobContext& context, std::string outputFolder,
                  const JobExtractOptions& options);

  // The backup being read from a file: an entry never replaces it. Before
  // Open.
  void ProtectInput(const std::string& backupPath, const platform::FileIdentity& identity);
  // A file no entry may replace, whatever its name (a link to it, under
  // another name, is the same file). Before Open.
  void ProtectFile(const platform::FileIdentity& identity) { writer_.Protect(identity); }
  // Opens (creating) the output folder and starts the writer threads;
  // raises job::JobError(OutputUnwritable) when the folder cannot be had.
  void Open();

  // One entry of the archive, its data read from reader.
  void Entry(tar::TarStreamReader& reader, const tar::TarStreamEntry& entry);

  // The end of the whole archive; raises the writers' error.
  void Finish() { writer_.Finish(); }
  // The end of a job that failed (see ExtractionWriter::Abandon).
  void Abandon() noexcept { writer_.Abandon(); }

 private:
  class JobReport : public ExtractReport {
   public:
    JobReport(job::JobContext& context, const std::string& folder)
        : context_(context), folder_(folder) {}
    void Written() override { context_.EntryWritten(); }
    void Kept() override { context_.EntrySkipped(); }
    void BytesWritten(std::uint64_t n) override { context_.AddBytesWritten(n); }
    void Failed(Failure failure, const std::string& relative, const std::error_code& ec) override;

   private:
    job::JobContext& context_;
    const std::string& folder_;
  };

  job::JobContext& context_;
  std::string folder_;
  JobReport report_;
  ExtractionWriter writer_;  // after report_: its threads report there
};

}  // namespace quorvex::extract
