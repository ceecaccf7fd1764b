#pragma once
// Turns a file into a compressed, dated backup in a backup directory and keeps a bounded number
// of such backups. All work runs on the caller's thread; messages go through reportLine on
// "framework.file_backupper".
#include <cstdint>
#include <vector>

#include "TwString.h"

class TwFileBackupper {
public:
    // Compresses sourcePath into outputDirectory/outputFileName + (nameSuffix, or the date as
    // ".yy-mm-dd") + ".gz". An earlier backup of that name is first shifted to a numbered name
    // (".1" before ".gz", higher numbers older), at most keepCount of them; afterwards all but
    // the newest keepCount + 1 backups of that name are deleted. headerName (the source path
    // when empty) goes into the gzip header; outputFileName empty means the source's file name.
    // With deleteSource the source goes once the backup is in place. True when it is.
    static bool backupFile(const TwString& sourcePath, const TwString& headerName, const TwString& outputFileName,
                           int32_t keepCount, const TwString& outputDirectory, const TwString& nameSuffix,
                           int32_t compressionLevel, bool deleteSource, bool useLogManager);

    TwFileBackupper(const TwString& sourcePath, const TwString& headerName, const TwString& outputFileName,
                    int32_t keepCount, const TwString& outputDirectory, const TwString& nameSuffix,
                    int32_t compressionLevel, bool deleteSource, bool useLogManager);
    bool backup();

    // Creates and returns the first free name of path + "." + the local time as yymmddHHMMSS
    // (then with 1, 2, ... appended), next to the path.
    static TwString makeTemporaryFile(const TwString& path);
    // Moves a file, replacing the target, making the target's directory (one level) when it is
    // missing. 0 moved, 1 failed, 2 no source.
    static int moveFile(const TwString& source, const TwString& target);
    // Deletes the first names.size() - keepCount of the names (oldest first) in the directory.
    // False when one that exists could not be deleted.
    static bool deleteOldestFiles(const TwString& directory, const std::vector<TwString>& names, int32_t keepCount);
    // Splits at the last "/": "." and the path when there is none, "/" for a name at the root.
    static void splitPath(const TwString& path, TwString& directory, TwString& name);
    // True when the path is gone afterwards.
    static bool deleteFile(const TwString& path);
    // The path with ".n" before the last "." of its file name (appended when it has none);
    // number 0 is the path itself.
    static TwString numberedName(const TwString& path, int number);
    // Whether the name is a backup of baseName with the suffix (a date when empty), and its
    // form without a copy number and that number.
    static bool parseBackupName(const TwString& name, const TwString& baseName, const TwString& nameSuffix,
                                TwString& stripped, int& number);

private:
    void prune(const TwString& baseName, int32_t keep);

    TwString m_sourcePath;
    TwString m_headerName;
    TwString m_outputFileName;
    int32_t m_keepCount;
    TwString m_outputDirectory;
    TwString m_nameSuffix;
    int32_t m_compressionLevel;
    bool m_deleteSource;
    bool m_useLogManager;
};
