#include "TwPruneCheckBase.h"

#include <set>
#include <string>

#include "TwException.h"
#include "TwFileVersion.h"
#include "TwOwnedField.h"
#include "TwRecord.h"

TwPruneCheck::~TwPruneCheck() = default;

void TwPruneCheck::initialize(const TwRecord& group) {
    m_newestServerKey.clear();
    m_newestCounters.clear();
    const TwRecordField mapField = group.findField("global_map");
    TwRecord globals(TwRecord::noStorage);
    if (!mapField.isValid() || !holdsRecord(mapField) || !mapField.openRecord(globals))
        return;

    TwString key;
    if (group.get("last_key", key) == 0) {
        // Each key is visited once: a chain that loops back ends where it closes.
        std::set<TwString> seen;
        while (!key.empty() && seen.insert(key).second) {
            const TwRecordField entry = globals.findField(toUtf8(key));
            TwRecord version(TwRecord::noStorage);
            if (!entry.isValid() || !holdsRecord(entry) || !entry.openRecord(version))
                break;
            bool onServer = false;
            if (version.get("present_on_server", onServer) == 0 && onServer) {
                m_newestServerKey = key;
                break;
            }
            TwString previous;
            version.get("local_previous_key", previous);
            key = previous;
        }
    }

    for (TwRecordFieldIterator it = globals.begin(); it.hasMore(); ++it) {
        const TwRecordField& entry = it.current();
        if (!holdsRecord(entry))
            continue;
        const TwString name = fromUtf8(entry.name());
        if (!isFileKey(name))
            continue;
        try {
            const TwFileVersion version(name);
            const int32_t volume = static_cast<int32_t>(version.getVolumeId());
            auto found = m_newestCounters.find(volume);
            if (found == m_newestCounters.end())
                m_newestCounters[volume] = version.getCounter();
            else if (version.getCounter() > found->second)
                found->second = version.getCounter();
        } catch (const TwFileKeyFormatException&) {
            // Not a version of this group's history: it counts for no volume.
        }
    }
}
