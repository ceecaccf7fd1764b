#include "TwLogBackupper.h"

TwLogBackupper::TwLogBackupper(const TwString& backupFileName, int32_t numBackups)
    : m_backupFileName(backupFileName), m_numBackups(numBackups) {}

TwLogBackupper::~TwLogBackupper() = default;

void TwLogBackupper::onLogRotated() {
    // The rotated file is left under the backup name (see the header).
}
