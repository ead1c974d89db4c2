/*
 * Quorvex: read and write Android backup files.
 *
 * An Android backup is a short text header ("ANDROID BACKUP", a format
 * version, a compressed flag, an encryption name) followed by a tar archive
 * compressed in the zlib format, AES-256 encrypted when the header names
 * "AES-256".
 *
 * Every path argument is a null-terminated UTF-8 string. Passwords and
 * version strings are byte strings used as given. A job runs on the calling
 * thread and blocks until it returns one result code.
 */
#ifndef QUORVEX_H
#define QUORVEX_H

#ifdef __cplusplus
#include <cstdbool>
#include <cstddef>
#else
#include <stdbool.h>
#include <stddef.h>
#endif

#if defined(_WIN32)
#if defined(QUORVEX_BUILDING_LIBRARY)
#define QUORVEX_API __declspec(dllexport)
#else
#define QUORVEX_API __declspec(dllimport)
#endif
#if defined(_M_IX86) || defined(__i386__)
#define QUORVEX_CALL __cdecl
#else
#define QUORVEX_CALL
#endif
#else
#define QUORVEX_API __attribute__((visibility("default")))
#define QUORVEX_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the jobs. */
#define QUORVEX_OK 0 /* success (also: backup not compressed, nothing extracted) */
#define QUORVEX_ERROR                                                                           \
  (-1)                            /* a file cannot be opened or created, the input is not what  \
                                     was expected, the archive step failed, the body is damaged \
                                     or truncated, or an unexpected error arose */
#define QUORVEX_NO_PASSWORD (-2)  /* the backup is encrypted and the password pointer is null */
#define QUORVEX_BAD_PASSWORD (-3) /* wrong password, or damaged encryption data */
#define QUORVEX_STOPPED                                            \
  (-4) /* stopped by StopExtractAndPackage; packaging also returns \
          -4 for zlib's Z_MEM_ERROR */
/* Packaging passes on zlib's other negative status codes (-2, -3, -5, -6). */

/* Flags of ExtractBackupFilesEx. */
#define QUORVEX_EXTRACT_UNCOMPRESSED 1u /* also unpack backups whose compressed flag is not 1 */

/*
 * Extracts the backup at backupPath into outputFolder (created when missing).
 * password is read only when the backup is encrypted; it may be null.
 * Returns 0, -1, -2, -3 or -4 (above). A backup whose compressed flag is not
 * 1 yields 0 with nothing extracted. Temporary files beside the backup are
 * removed on every way out; what was extracted stays after a failure.
 */
QUORVEX_API int QUORVEX_CALL ExtractBackupFiles(const char* backupPath, const char* outputFolder,
                                                const char* password);

/*
 * As ExtractBackupFiles, with flags: 0 behaves exactly as ExtractBackupFiles;
 * QUORVEX_EXTRACT_UNCOMPRESSED also unpacks backups whose body is a plain tar
 * archive. Unknown flag bits give -1.
 */
QUORVEX_API int QUORVEX_CALL ExtractBackupFilesEx(const char* backupPath, const char* outputFolder,
                                                  const char* password, unsigned int flags);

/*
 * Writes sourceFolder's tree into a new unencrypted, compressed backup at
 * backupPath. androidVersion (for instance "5.0.1") chooses the header's
 * format version. reserved is never read. Returns 0, -1, -4 or a negative
 * zlib status. A backup already at backupPath is overwritten once the
 * folder has been archived.
 */
QUORVEX_API int QUORVEX_CALL PackageBackupFolderEx(const char* sourceFolder, const char* backupPath,
                                                   const char* androidVersion, void* reserved);

/* PackageBackupFolderEx with the Android version "5.0.1". */
QUORVEX_API int QUORVEX_CALL PackageBackupFolder(const char* sourceFolder, const char* backupPath,
                                                 void* reserved);

/*
 * Asks a running job to stop at its next checkpoint; returns at once. The
 * request is process-wide: it reaches every running job, and the start of
 * any job clears it. It also cancels every engine operation (QuorvexJob*)
 * running at the time, as QuorvexJobCancel does; one started later is not
 * affected.
 */
QUORVEX_API void QUORVEX_CALL StopExtractAndPackage(void);

/* Progress phases returned by GetExtractAndPackageProgress. */
#define QUORVEX_PHASE_IDLE 0
#define QUORVEX_PHASE_DECRYPTING 1
#define QUORVEX_PHASE_INFLATING 2
#define QUORVEX_PHASE_UNPACKING 3
#define QUORVEX_PHASE_WALKING 4
#define QUORVEX_PHASE_ARCHIVING 5
#define QUORVEX_PHASE_COMPRESSING 6

/*
 * The phase of the running job, and through the pointers that are not null
 * the bytes done and the total for that phase (0 when unknown). Lock-free;
 * callable from any thread at any time. Like the stop flag it is
 * process-wide: concurrent jobs share it.
 */
QUORVEX_API int QUORVEX_CALL GetExtractAndPackageProgress(long long* done, long long* total);

/*
 * Sets up logging into logFolder/QuorvexPackage.log, with the optional
 * configuration file configFolder/log_config.ini. Does nothing when either
 * argument is null.
 */
QUORVEX_API void QUORVEX_CALL InitExtractPackageDll(const char* configFolder,
                                                    const char* logFolder);

/*
 * Logging facade. InitLog applies configFolder/log_config.ini when present
 * (info level otherwise) and attaches the log file logFilePath; it returns
 * false when an argument is null or the log file cannot be opened. Log
 * writes one printf-style line at level 0 debug, 1 info, 2 warning, 3 error
 * (others: warning), and echoes enabled lines on standard output. UninitLog
 * closes every log file; Log then only echoes.
 */
QUORVEX_API bool QUORVEX_CALL InitLog(const char* configFolder, const char* logFilePath);
QUORVEX_API void QUORVEX_CALL Log(int level, const char* format, ...);
QUORVEX_API void QUORVEX_CALL UninitLog(void);


/* ======================================================================== */
/* The engine: one-pass jobs behind a job handle.                           */
/* ======================================================================== */
/*
 * A QuorvexJob holds its settings and the outcome of its last run. One
 * handle runs one operation at a time; handles are independent, and jobs on
 * different handles run at the same time in one process. Operations run on
 * the calling thread (with worker threads of their own where the settings
 * allow) and return one of the QUORVEX_JOB_* codes. They never write a
 * temporary file except the one an output backup or tar is written under
 * before it is renamed over its path; a backup in a read-only folder, or on
 * a pipe (a reader callback), is read in one pass.
 *
 * Thread rules: QuorvexJobCancel may be called from any thread at any time
 * while the handle exists; every other function of a handle must not run at
 * the same time as another call on that handle.
 */


typedef struct QuorvexJob QuorvexJob;

/* Result codes of the engine. -2, -3 and -4 keep the meanings they have
 * for the exports above. */
#define QUORVEX_JOB_OK 0
#define QUORVEX_JOB_INTERNAL (-1)          /* an unexpected error */
#define QUORVEX_JOB_NO_PASSWORD (-2)       /* encrypted input and no password set */
#define QUORVEX_JOB_BAD_PASSWORD (-3)      /* the password does not open the backup */
#define QUORVEX_JOB_CANCELLED (-4)         /* cancelled (QuorvexJobCancel, progress callback) */
#define QUORVEX_JOB_NOT_BACKUP (-5)        /* not an Android backup (wrap: not a tar archive) */
#define QUORVEX_JOB_UNSUPPORTED (-6)       /* format version or encryption not supported */
#define QUORVEX_JOB_DAMAGED (-7)           /* damaged or truncated; what could be read was written */
#define QUORVEX_JOB_INPUT_UNREADABLE (-8)  /* the input cannot be opened or read */
#define QUORVEX_JOB_OUTPUT_UNWRITABLE (-9) /* disk full, permissions, read-only, name refused */
#define QUORVEX_JOB_UNSAFE (-10)           /* entries refused as unsafe (links, "..") */
#define QUORVEX_JOB_LIMIT (-11)            /* a limit on bytes or entries was reached */
#define QUORVEX_JOB_INVALID_ARGUMENT (-12) /* a setting or argument the job cannot use */
#define QUORVEX_JOB_NOT_FOUND (-13)        /* an include or app selected no entry (the job
                                              still did all it could with the others) */

/* Options of QuorvexJobSetInt, QuorvexJobSetString and QuorvexJobSetBytes.
 * Each setter returns QUORVEX_JOB_OK or QUORVEX_JOB_INVALID_ARGUMENT (an
 * unknown option, a value out of range, a setter of the wrong kind). */
enum QuorvexOption {
  /* Reading. */
  QUORVEX_OPT_PASSWORD = 1,     /* bytes: password of the input backup; never logged; null
                                   data (size 0) withdraws it */
  QUORVEX_OPT_INCLUDE = 2,      /* string, adds: glob on archive paths, matched from the
                                   start as GNU tar's wildcards ('*', '?' and [...] also
                                   match '/'); a pattern that matches a folder selects what
                                   is beneath it */
  QUORVEX_OPT_APP = 3,          /* string, adds: entries under apps/<package>/ */
  QUORVEX_OPT_EXCLUDE = 4,      /* string, adds: glob of entries left out, matched as an
                                   include or from after any '/' (as tar's --exclude) */
  QUORVEX_OPT_CLEAR_FILTERS = 5, /* int (any): drops every include, app and exclude */
  QUORVEX_OPT_RESTORE_MODES = 6, /* int 0/1, default 1: permission bits masked by the umask */
  QUORVEX_OPT_RESTORE_TIMES = 7, /* int 0/1, default 1: modification times */
  QUORVEX_OPT_COLON_TOKEN = 8,   /* int: -1 default (Windows only), 0 never, 1 always: a colon
                                    in an archive name is "$&1$&" on disk, and packaging
                                    stores "$&1$&" in a file name as a colon; otherwise a
                                    name is stored as it is */
  QUORVEX_OPT_KEEP_OLD_FILES = 9, /* int 0/1, default 0: leave existing files alone */
  QUORVEX_OPT_MAX_BYTES = 10,     /* int, default 0 (none): bytes written by an extraction */
  QUORVEX_OPT_MAX_ENTRIES = 11,   /* int, default 0 (none): entries of an extraction */
  QUORVEX_OPT_THREADS = 12,       /* int, default 0 (all cores); 1 = one thread; from 8 on, a
                                     compressed backup read from a file (a path) is inflated
                                     on that many threads (16 at most), with about 7 MiB of
                                     memory each (QUORVEX_OPT_SINGLE_STREAM) */
  QUORVEX_OPT_RESTORE_CHECK = 13, /* int 0/1, default 0: QuorvexJobVerify also tells what
                                     Android's restore does with each entry (QuorvexEntry's
                                     restore fields) */
  QUORVEX_OPT_PROTECT = 14,       /* string, adds: a file the job reads or writes through a
                                     callback (standard input or output), by path, its identity
                                     taken when set: no extracted entry replaces it, no package
                                     or split takes it in; "" drops them all */
  /* Writing (package, wrap, rewrap, split, merge). */
  QUORVEX_OPT_OUTPUT_PASSWORD = 20, /* bytes: encrypt the output with it ("AES-256"); unset or
                                       QUORVEX_OPT_OUTPUT_PLAIN: not encrypted */
  QUORVEX_OPT_OUTPUT_PLAIN = 21,    /* int (any): drops the output password */
  QUORVEX_OPT_FORMAT_VERSION = 22,  /* int 0-5, default 0: 5 when packaging or wrapping, the
                                       input's version when rewrapping */
  QUORVEX_OPT_ANDROID_VERSION = 23, /* string: format version as for PackageBackupFolderEx */
  QUORVEX_OPT_COMPRESS = 24,        /* int 0/1/-1, default -1: compressed, except a rewrap that
                                       keeps its input's setting */
  QUORVEX_OPT_LEVEL = 25,           /* int 0-9, default 6 */
  QUORVEX_OPT_ROUNDS = 26,          /* int 1-1000000, default 10000: PBKDF2 rounds */
  QUORVEX_OPT_FOLLOW_LINKS = 27,    /* int 0/1, default 0: symbolic links are skipped (as
                                       devices do), or followed (cycle-safe) */
  QUORVEX_OPT_REPLACE = 28,         /* int 0/1, default 1: an existing output file is replaced
                                       (atomically); 0: it is an error */
  QUORVEX_OPT_STRICT = 29,          /* int 0/1, default 0: packaging leaves out, naming them in
                                       the message, entries Android's restore refuses or ignores
                                       and what it cannot store (a FIFO, a socket, a device, a
                                       link that leads nowhere, a name that is not UTF-8); 1:
                                       they fail the job (QUORVEX_JOB_UNSAFE for the first,
                                       input unreadable for the second) */
  QUORVEX_OPT_VERBATIM = 30,        /* int 0/1, default 0: wrap, rewrap, split and merge write
                                       what Android restores; 1: every entry as stored, with the
                                       warning */
  QUORVEX_OPT_SALVAGE = 31,         /* int 0/1, default 0: what unwrap could read of a damaged
                                       backup replaces an existing output file; 0: it is kept
                                       only where no file was, and a failed run leaves the old
                                       file as it was */
  QUORVEX_OPT_SINGLE_STREAM = 32    /* int 0/1, default 0: a compressed backup read from a file
                                       (a path) is inflated on up to QUORVEX_OPT_THREADS threads
                                       (from 8 on, 16 at most; about 7 MiB of memory per
                                       thread); 1: on one decoder, as from a reader */
};

QUORVEX_API QuorvexJob* QUORVEX_CALL QuorvexJobCreate(void); /* null when out of memory */
QUORVEX_API void QUORVEX_CALL QuorvexJobDestroy(QuorvexJob* job); /* null is ignored */

QUORVEX_API int QUORVEX_CALL QuorvexJobSetInt(QuorvexJob* job, int option, long long value);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetString(QuorvexJob* job, int option, const char* value);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetBytes(QuorvexJob* job, int option, const void* data,
                                                size_t size);

/* Progress, reported on the job's thread at least every 100 ms of work and
 * once at the end. A non-zero return cancels the job. */
typedef struct QuorvexProgress {
  long long inputDone;    /* bytes of input consumed */
  long long inputTotal;   /* the input's size; -1 when unknown (a pipe) */
  long long entriesDone;  /* entries written or failed */
  long long bytesWritten; /* bytes of entry data (extract) or of output (writing) */
  const char* currentPath; /* archive path of the current entry ("" none); valid during the call */
} QuorvexProgress;
typedef int(QUORVEX_CALL* QuorvexProgressFn)(void* ctx, const QuorvexProgress* progress);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetProgress(QuorvexJob* job, QuorvexProgressFn fn,
                                                   void* ctx);

/* Caller input and output, for a null path. read returns the bytes put in
 * buffer (0 at the end, negative on an error); write returns 0 when all of
 * data was taken, non-zero on an error. size is the input's size, -1 when
 * unknown. A null fn withdraws the callback. An extraction may call read
 * from a thread of its own (never two calls at once, and only while the
 * operation runs); QUORVEX_OPT_THREADS 1 keeps every call on the caller's
 * thread. */
typedef long long(QUORVEX_CALL* QuorvexReadFn)(void* ctx, void* buffer, size_t size);
typedef int(QUORVEX_CALL* QuorvexWriteFn)(void* ctx, const void* data, size_t size);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetReader(QuorvexJob* job, QuorvexReadFn fn, void* ctx,
                                                 long long size);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetWriter(QuorvexJob* job, QuorvexWriteFn fn, void* ctx);

/* Entries, as QuorvexJobList reports them. The entry callback, when set, is
 * called on the job's thread for every entry that QuorvexJobList lists, that
 * QuorvexJobExtract is about to write, and that QuorvexJobPackage has put in
 * its archive (as tar -v names them); the pointers are valid during the
 * call, and a non-zero return cancels the job. */
#define QUORVEX_ENTRY_FILE 0
#define QUORVEX_ENTRY_FOLDER 1
#define QUORVEX_ENTRY_SYMLINK 2
#define QUORVEX_ENTRY_OTHER 3        /* a type none of these names */
#define QUORVEX_ENTRY_HARDLINK 4
#define QUORVEX_ENTRY_FIFO 5
#define QUORVEX_ENTRY_CHAR_DEVICE 6
#define QUORVEX_ENTRY_BLOCK_DEVICE 7
/* The library fills the struct and passes it to the callback for the call
 * only; fields are only ever added at the end. */
typedef struct QuorvexEntry {
  const char* path;       /* archive path (UTF-8 when it is; bytes as stored otherwise) */
  int type;               /* QUORVEX_ENTRY_* */
  long long size;         /* data bytes */
  unsigned int mode;      /* permission bits */
  long long mtime;        /* seconds since 1970 UTC */
  const char* package;    /* app package when path is under apps/, else "" */
  const char* domain;     /* domain token after the package (a, f, db, sp, ...), else "" */
  const char* linkTarget; /* symbolic and hard links: the target, else "" */
  long long uid;          /* owner and group ids as stored (pax or header) */
  long long gid;
  const char* uname;      /* owner's name where stored, else "" */
  const char* gname;      /* group's name where stored, else "" */
  long long devMajor;     /* devices: major and minor numbers, else 0 */
  long long devMinor;
  /* QuorvexJobVerify with QUORVEX_OPT_RESTORE_CHECK reports every entry as Android's adb
     restore reads it, the filters aside: path is the name as the device reads it (a pax path
     included), package and domain as it parses them ("shared" for shared storage; "" for
     _manifest and _meta), size the size it takes, mode and mtime 0. No entry follows a
     QUORVEX_RESTORE_FATAL one (the device reads no further), though the rest of the body is
     still checked. The result is QUORVEX_JOB_OK when the backup reads whole, and the message
     then sums up what would not restore ("" when all of it would). A NUL byte, which the
     device's names and reasons may hold, ends these strings. Other operations set restore 0 and the strings "". */
  int restore;               /* QUORVEX_RESTORE_* */
  const char* restorePath;   /* the path within the domain (after the package for _manifest,
                                _meta) */
  const char* restoreReason; /* why dropped, corrupted or fatal; a remark or "" when restored */
} QuorvexEntry;
#define QUORVEX_RESTORE_RESTORED 0  /* the device restores it as archived */
#define QUORVEX_RESTORE_DROPPED 1   /* the device skips it (unknown domain, cache, no manifest) */
#define QUORVEX_RESTORE_CORRUPTED 2 /* restored, but not as archived (size, name or mode) */
#define QUORVEX_RESTORE_FATAL 3     /* the restore stops here: nothing after it is restored */
typedef int(QUORVEX_CALL* QuorvexEntryFn)(void* ctx, const QuorvexEntry* entry);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetEntryCallback(QuorvexJob* job, QuorvexEntryFn fn,
                                                        void* ctx);

/* Member data, as QuorvexJobRead hands it on: after the entry callback
 * returned 0 for an entry, its data in chunks of at most 256 KiB (data valid
 * during the call only), then one call with size 0 that ends the entry (also
 * for an entry without data). entry is the one the entry callback was given.
 * Return 0 for more, QUORVEX_READ_SKIP to pass over the rest of the entry
 * (no end call follows), any other value to stop the job. A null fn
 * withdraws the callback. */
#define QUORVEX_READ_SKIP 1
typedef int(QUORVEX_CALL* QuorvexDataFn)(void* ctx, const QuorvexEntry* entry, const void* data,
                                         size_t size);
QUORVEX_API int QUORVEX_CALL QuorvexJobSetDataCallback(QuorvexJob* job, QuorvexDataFn fn,
                                                       void* ctx);

/* Operations. A null input path reads the reader callback; a null output
 * path writes the writer callback. A path that is given is used, whatever
 * callback is set. An extraction replaces an existing file only with its
 * whole new content (written beside it, then renamed over it): a job that
 * ends inside that entry leaves the old file and no temporary one; a new
 * file keeps what was written, and the message names it. */
QUORVEX_API int QUORVEX_CALL QuorvexJobExtract(QuorvexJob* job, const char* backupPath,
                                               const char* outputFolder);
QUORVEX_API int QUORVEX_CALL QuorvexJobList(QuorvexJob* job, const char* backupPath);
/* Reads the members' data in one pass, in bounded memory whatever their
 * sizes: for each entry the filters select, the entry callback, then (when
 * it returned 0) the data callback. The entry callback returns 0 to read the
 * entry's data, QUORVEX_READ_SKIP to pass over it, any other value to stop.
 * A stop by either callback gives QUORVEX_JOB_CANCELLED, and what follows
 * in the backup is not read. Every callback runs on the calling thread. */
QUORVEX_API int QUORVEX_CALL QuorvexJobRead(QuorvexJob* job, const char* backupPath);
QUORVEX_API int QUORVEX_CALL QuorvexJobVerify(QuorvexJob* job, const char* backupPath);
QUORVEX_API int QUORVEX_CALL QuorvexJobUnwrap(QuorvexJob* job, const char* backupPath,
                                              const char* tarPath);
QUORVEX_API int QUORVEX_CALL QuorvexJobWrap(QuorvexJob* job, const char* tarPath,
                                            const char* backupPath);
QUORVEX_API int QUORVEX_CALL QuorvexJobPackage(QuorvexJob* job, const char* folder,
                                               const char* backupPath);
/* Reads one backup and writes another with the output settings; include,
 * app and exclude filters keep only the entries they select. */
QUORVEX_API int QUORVEX_CALL QuorvexJobRewrap(QuorvexJob* job, const char* inPath,
                                              const char* outPath);
/* The entries of several backups (paths, all opened with the password) in
 * one, each app package's entries together with its _manifest first. */
QUORVEX_API int QUORVEX_CALL QuorvexJobMerge(QuorvexJob* job, const char* const* inPaths,
                                             int count, const char* outPath);

/* One backup per app package of a backup, in one pass over it:
 * outFolder/<package>.ab, and outFolder/_outside-apps.ab for the entries
 * outside apps/, with the output settings (the filters choose the entries).
 * outFolder must exist. Each backup is written under a temporary name, and
 * all are put in place only once the input has been read whole; each is
 * then reported to the entry callback (path: its file name, package: its
 * package, size: its bytes). On failure no path has changed. A package name
 * that cannot be a file name is QUORVEX_JOB_UNSAFE; an output that is the
 * input QUORVEX_JOB_INVALID_ARGUMENT. */
QUORVEX_API int QUORVEX_CALL QuorvexJobSplit(QuorvexJob* job, const char* inPath,
                                             const char* outFolder);

/* Cancels the running operation from any thread; it returns
 * QUORVEX_JOB_CANCELLED within 100 ms. Cleared when an operation starts.
 * A reader, writer, progress or entry callback that is running is never
 * abandoned: the operation returns once that callback has returned, and
 * calls it no more, so a callback that blocks delays the return by as long
 * as it blocks (a reader that may wait for long should itself give up when
 * the host cancels). The handle must outlive the call: a cancel that races
 * QuorvexJobDestroy on another thread is a fault of the caller's. */
QUORVEX_API void QUORVEX_CALL QuorvexJobCancel(QuorvexJob* job);

/* One English line naming the cause and the path of the last run's result,
 * for instance "cannot write out/apps/x/db/a.db: No space left on device".
 * After success it is "", or a remark on what the run left out (packaging:
 * "skipped 2 symbolic links: a/l1, b/l2") or on how it read its input (a
 * version 2-5 backup whose master-key checksum is in the 8-bit form, which
 * Android refuses). Valid until the next call on the handle. */
QUORVEX_API const char* QUORVEX_CALL QuorvexJobMessage(const QuorvexJob* job);

/* Counters of the last run. */
#define QUORVEX_COUNTER_ENTRIES_WRITTEN 0
#define QUORVEX_COUNTER_ENTRIES_FAILED 1
#define QUORVEX_COUNTER_BYTES_WRITTEN 2
#define QUORVEX_COUNTER_ENTRIES_SKIPPED 3 /* left out by the filters */
#define QUORVEX_COUNTER_LINKS_SKIPPED 4   /* symbolic links not packaged or extracted */
#define QUORVEX_COUNTER_INPUT_BYTES 5
/* Entries extraction did not create: */
#define QUORVEX_COUNTER_HARDLINKS_SKIPPED 6 /* hard links */
#define QUORVEX_COUNTER_FIFOS_SKIPPED 7     /* FIFOs */
#define QUORVEX_COUNTER_DEVICES_SKIPPED 8   /* character and block devices */
QUORVEX_API long long QUORVEX_CALL QuorvexJobCounter(const QuorvexJob* job, int counter);

/* Header of a backup, read without the password: format version, whether
 * compressed, encryption name ("none", "AES-256"). Returns a QUORVEX_JOB_*
 * code; a null path reads the reader callback. */
typedef struct QuorvexBackupInfo {
  int formatVersion;
  int compressed;
  char encryption[32];
  int rounds; /* encrypted: PBKDF2 rounds, else 0 */
  long long bodyOffset;
} QuorvexBackupInfo;
QUORVEX_API int QUORVEX_CALL QuorvexJobInfo(QuorvexJob* job, const char* backupPath,
                                            QuorvexBackupInfo* info);

/* The header of a backup as it is written, read without the password. The
 * result is the code every operation gives for that header (that of
 * QuorvexJobInfo): QUORVEX_JOB_OK, or NOT_BACKUP, UNSUPPORTED (a format
 * version, compressed flag, encryption or rounds the engine does not read),
 * DAMAGED (the header ends early, a line is malformed), INPUT_UNREADABLE.
 * For NOT_BACKUP, UNSUPPORTED and DAMAGED the fields still hold what could
 * be read: the lines up to the first one missing, each number judged on its
 * own, and the text lines as written, so that a host can show them.
 * size must be set to sizeof(QuorvexBackupInfoEx) before the call (a smaller
 * size gives QUORVEX_JOB_INVALID_ARGUMENT and the struct is left alone); the
 * library fills only fields that lie within size, and sets size to the bytes
 * it filled, so the struct can grow at its end. The strings are valid until
 * the next call on the handle; a NUL byte in a line ends its string. */
typedef struct QuorvexBackupInfoEx {
  size_t size;
  int lines;              /* header lines read whole: 4, or 9 when encrypted, for a whole header;
                             0 when the first line is not "ANDROID BACKUP" */
  int formatVersion;      /* 1-5; -1: the line is missing or not a version the engine reads */
  int compressed;         /* 1 or 0; -1: the line is missing or neither "1" nor "0" */
  int encrypted;          /* 1 when the encryption line is "AES-256", else 0 */
  int rounds;             /* encrypted: PBKDF2 rounds, -1 when the line is missing or not a usable
                             number; 0 when not encrypted */
  long long headerSize;   /* bytes of the lines read whole: the body's offset for a whole header */
  long long bodySize;     /* bytes after them; -1 when the input's size is unknown (a reader
                             callback without a size) */
  /* The text lines as written: the encryption line, and when it is "AES-256" the five lines
     after it (hexadecimal and decimal text, not checked here); "" when missing. */
  const char* encryption;
  const char* userSalt;
  const char* checksumSalt;
  const char* roundsLine;
  const char* userIv;
  const char* masterKeyBlob;
} QuorvexBackupInfoEx;
QUORVEX_API int QUORVEX_CALL QuorvexJobInfoEx(QuorvexJob* job, const char* backupPath,
                                              QuorvexBackupInfoEx* info);

/* The library's version, "1.0.1" for instance. */
QUORVEX_API const char* QUORVEX_CALL QuorvexVersion(void);
/* A short English name of a QUORVEX_JOB_* code ("damaged input"). */
QUORVEX_API const char* QUORVEX_CALL QuorvexResultName(int code);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
