#include "TwFileBackupper.h"

#include <algorithm>
#include <cerrno>

#include "TwFileOp.h"
#include "TwFileStat.h"
#include "TwGZipper.h"
#include "TwLog.h"
#include "TwPathFunctions.h"
#include "TwPlatformFile.h"
#include "TwPlatformFileHandle.h"
#include "TwSystemPath.h"

TW_LOG_CATEGORY(s_log, "framework.file_backupper");

namespace {

TwString inDirectory(const TwString& directory, const TwString& name) {
    if (!directory.empty() && directory.back() == u'/')
        return directory + name;
    return directory + u'/' + name;
}

bool isDigits(const TwString& s) {
    if (s.empty())
        return false;
    for (char16_t c : s)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

bool isDateSuffix(const TwString& s) {
    if (s.size() != 9 || s[0] != u'.' || s[3] != u'-' || s[6] != u'-')
        return false;
    for (size_t i : {1, 2, 4, 5, 7, 8})
        if (s[i] < u'0' || s[i] > u'9')
            return false;
    return true;
}

}  // namespace

bool TwFileBackupper::backupFile(const TwString& sourcePath, const TwString& headerName, const TwString& outputFileName,
                                 int32_t keepCount, const TwString& outputDirectory, const TwString& nameSuffix,
                                 int32_t compressionLevel, bool deleteSource, bool useLogManager) {
    TwFileBackupper b(sourcePath, headerName, outputFileName, keepCount, outputDirectory, nameSuffix, compressionLevel,
                      deleteSource, useLogManager);
    return b.backup();
}

TwFileBackupper::TwFileBackupper(const TwString& sourcePath, const TwString& headerName,
                                 const TwString& outputFileName, int32_t keepCount, const TwString& outputDirectory,
                                 const TwString& nameSuffix, int32_t compressionLevel, bool deleteSource,
                                 bool useLogManager)
    : m_sourcePath(sourcePath),
      m_headerName(headerName),
      m_outputFileName(outputFileName),
      m_keepCount(keepCount),
      m_outputDirectory(outputDirectory),
      m_nameSuffix(nameSuffix),
      m_compressionLevel(compressionLevel),
      m_deleteSource(deleteSource),
      m_useLogManager(useLogManager) {
    if (m_outputFileName.empty())
        getFileName(m_sourcePath, m_outputFileName);
}

bool TwFileBackupper::backup() {
    const bool useLog = m_useLogManager;
    if (m_outputFileName.find(u'/') != TwString::npos) {
        TW_REPORT(useLog, TW_LEVEL_ERROR, s_log, "Argument outputFileName cannot contain path. " << m_outputFileName);
        return false;
    }
    const TwString temp = makeTemporaryFile(m_sourcePath);
    TW_REPORT(useLog, TW_LEVEL_DEBUG1, s_log, "Temporary file " << temp);

    bool result = false;
    if (!TwGZipper::compressFile(m_sourcePath, m_headerName, temp, m_compressionLevel, useLog)) {
        deleteFile(temp);
        TW_REPORT(useLog, TW_LEVEL_ERROR, s_log, "Failed to make a backup file (zip) of " << m_sourcePath);
        TW_REPORT(useLog, TW_LEVEL_ERROR, s_log, "Faied to make backup. The original file " << m_sourcePath << " remains.");
    } else {
        TW_REPORT(useLog, TW_LEVEL_DEBUG1, s_log, "Successfully compressed " << m_sourcePath << " to " << temp);
        TwString suffix = m_nameSuffix;
        if (suffix.empty())
            currentTimeText(suffix, ".%y-%m-%d", false);
        const TwString backupName = m_outputFileName + suffix + u".gz";
        const TwString target = inDirectory(m_outputDirectory, backupName);

        bool installed = true;
        if (exists(target)) {
            for (int32_t i = 0; i < m_keepCount && installed; ++i) {
                const TwString from = numberedName(target, m_keepCount - 1 - i);
                if (exists(from) && moveFile(from, numberedName(target, m_keepCount - i)) != 0) {
                    deleteFile(temp);
                    installed = false;
                }
            }
        }
        if (installed && moveFile(temp, target) != 0) {
            TW_REPORT(useLog, TW_LEVEL_ERROR, s_log,
                      "Failed to rename temporary file " << temp << " to " << m_outputDirectory << "/" << backupName);
            installed = false;
        }
        if (!installed) {
            TW_REPORT(useLog, TW_LEVEL_ERROR, s_log,
                      "Failed to write out result. The original file " << m_sourcePath << " remains.");
        } else {
            prune(m_outputFileName, m_keepCount + 1);
            if (m_deleteSource)
                deleteFile(m_sourcePath);
            result = true;
        }
    }
    if (exists(temp))
        deleteFile(temp);
    return result;
}

void TwFileBackupper::prune(const TwString& baseName, int32_t keep) {
    std::vector<TwString> names;
    TwFileOp::listDirectory(m_outputDirectory, names);
    struct Backup {
        TwString name, stripped;
        int number;
    };
    std::vector<Backup> backups;
    for (const TwString& name : names) {
        Backup b{name, TwString(), 0};
        if (parseBackupName(name, baseName, m_nameSuffix, b.stripped, b.number))
            backups.push_back(b);
    }
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        if (a.stripped != b.stripped)
            return a.stripped < b.stripped;
        return a.number > b.number;
    });
    std::vector<TwString> oldestFirst;
    for (const Backup& b : backups)
        oldestFirst.push_back(b.name);
    deleteOldestFiles(m_outputDirectory, oldestFirst, keep);
}

bool TwFileBackupper::parseBackupName(const TwString& name, const TwString& baseName, const TwString& nameSuffix,
                                      TwString& stripped, int& number) {
    stripped = name;
    number = 0;
    const size_t last = name.rfind(u'.');
    if (last != TwString::npos && last > 0) {
        const size_t before = name.rfind(u'.', last - 1);
        if (before != TwString::npos) {
            const TwString digits = name.substr(before + 1, last - before - 1);
            if (isDigits(digits) && digits.size() < 10) {
                number = std::stoi(toUtf8(digits));
                stripped = name.substr(0, before) + name.substr(last);
            }
        }
    }
    static const TwString kGz = u".gz";
    if (stripped.size() < baseName.size() + kGz.size() || stripped.compare(0, baseName.size(), baseName) != 0 ||
        stripped.compare(stripped.size() - kGz.size(), kGz.size(), kGz) != 0)
        return false;
    const TwString middle = stripped.substr(baseName.size(), stripped.size() - baseName.size() - kGz.size());
    return nameSuffix.empty() ? isDateSuffix(middle) : middle == nameSuffix;
}

TwString TwFileBackupper::makeTemporaryFile(const TwString& path) {
    TwString stamp;
    currentTimeText(stamp, ".%y%m%d%H%M%S", false);
    const TwString base = path + stamp;
    TwString candidate = base;
    for (int n = 1;; ++n) {
        // Created exclusively: a name that another run takes at the same moment is never shared.
        TwPlatform::FileHandle file;
        std::string path;
        const int r = !toSystemPath(candidate, path)
                          ? EINVAL
                          : file.open(path, TwPlatform::FileHandle::OPEN_WRITE_ONLY | TwPlatform::FileHandle::OPEN_CREATE |
                                                TwPlatform::FileHandle::OPEN_EXCLUSIVE);
        if (r != EEXIST)
            return candidate;
        candidate = base + fromUtf8(std::to_string(n));
    }
}

int TwFileBackupper::moveFile(const TwString& source, const TwString& target) {
    if (!exists(source))
        return 2;
    TwString parent;
    if (getParentPath(target, parent) && !exists(parent))
        TwFileOp::mkdir(parent, false);
    std::string from, to;
    if (!toSystemPath(source, from) || !toSystemPath(target, to))
        return 1;
    return TwPlatform::movePath(from, to, true) == 0 ? 0 : 1;
}

bool TwFileBackupper::deleteOldestFiles(const TwString& directory, const std::vector<TwString>& names,
                                        int32_t keepCount) {
    if (keepCount < 0)
        keepCount = 0;
    if (names.size() <= static_cast<size_t>(keepCount))
        return true;
    bool ok = true;
    const size_t count = names.size() - static_cast<size_t>(keepCount);
    for (size_t i = 0; i < count; ++i) {
        const TwString path = inDirectory(directory, names[i]);
        if (exists(path) && removeFile(path) != 0)
            ok = false;
    }
    return ok;
}

void TwFileBackupper::splitPath(const TwString& path, TwString& directory, TwString& name) {
    const size_t pos = path.rfind(u'/');
    if (pos == TwString::npos) {
        directory = u".";
        name = path;
        return;
    }
    directory = pos == 0 ? TwString(u"/") : path.substr(0, pos);
    name = path.substr(pos + 1);
}

bool TwFileBackupper::deleteFile(const TwString& path) {
    std::string p;
    if (!toSystemPath(path, p))
        return false;
    TwPlatform::FileInfo info;
    if (TwPlatform::statPath(p, info, false) == ENOENT)
        return true;
    return removeFile(path) == 0;
}

TwString TwFileBackupper::numberedName(const TwString& path, int number) {
    if (number == 0)
        return path;
    const TwString n = u"." + fromUtf8(std::to_string(number));
    const size_t slash = path.rfind(u'/');
    const size_t dot = path.rfind(u'.');
    if (dot == TwString::npos || (slash != TwString::npos && dot < slash))
        return path + n;
    return path.substr(0, dot) + n + path.substr(dot);
}
