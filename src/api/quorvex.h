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
#else
#include <stdbool.h>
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
 * any job clears it.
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

#ifdef __cplusplus
}
#endif

#endif /* QUORVEX_H */
