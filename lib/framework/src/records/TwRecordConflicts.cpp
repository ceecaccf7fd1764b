// Field-level conflict resolution: two versions of one record are merged field by field, each
// field deciding from its flags and revision numbers which side wins.
//
// Local save: FROM is the record in memory, TO the stored one. Sync upload: FROM is the client's,
// TO the server's. Sync download: FROM is the server's, TO the client's. Every decision is traced
// with its reason on "framework.record.conflicts" (debug2, details at debug3).
#include <string>

#include "TwContigBuf.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwRecord.h"
#include "TwValue.h"

TW_LOG_CATEGORY(s_log, "framework.record.conflicts");
TW_LOG_CATEGORY(s_recordLog, "framework.record");

namespace {

struct Decision {
    bool accepted = false;
    const char* reason = "";
    // The revision an accepted field receives in TO.
    TwRevision info;
};

// 4 spaces per depth, the name right-aligned in 10 characters, ": ".
std::string tracePrefix(int depth, const std::string& name) {
    std::string p(static_cast<size_t>(4 * depth), ' ');
    const std::string shown = escapeInvalidUtf8(name);
    const size_t width = fromUtf8(shown).size();
    if (width < 10)
        p.append(10 - width, ' ');
    p += shown;
    p += ": ";
    return p;
}

bool has(const TwRecordField& f, uint8_t bit) { return (f.flags() & bit) != 0; }

class Merge {
public:
    Merge(uint32_t mode, uint32_t volumeId) : m_mode(mode), m_volumeId(volumeId) {}

    void mergeFields(const TwRecord& from, TwRecord& to, int depth) {
        if (to.getObjectType().isEmpty() && !from.getObjectType().isEmpty())
            to.setObjectType(from.getObjectType());
        TwRecordFieldIterator fromIt = from.begin();
        TwRecordFieldIterator toIt = to.begin();
        twMergeJoin(fromIt, toIt,
                    [&](TwRecordField* f, TwRecordField* t, TwRecordFieldIterator&, TwRecordFieldIterator& toAt) {
                        if (!f) {
                            TW_LOG_DEBUG2(s_log, tracePrefix(depth, t->name()) << "skipped because not in FROM");
                            return;
                        }
                        step(*f, t ? *t : TwRecordField(), to, toAt, depth);
                    });
    }

private:
    void step(const TwRecordField& f, TwRecordField t, TwRecord& to, TwRecordFieldIterator& toAt, int depth) {
        const std::string name = f.name();
        // The trace prefix is made only for a trace that is written: merges run on every save.
        const std::string prefix = s_log->isEnabled(TW_LEVEL_DEBUG2) ? tracePrefix(depth, name) : std::string();
        const Decision d = decide(f, t, name);
        if (d.accepted) {
            TW_LOG_DEBUG2(s_log, prefix << "accepted because " << d.reason);
            TW_LOG_DEBUG3(s_log, prefix << "    new info is " << d.info);
            if (!has(f, TwRecordField::DROPPED)) {
                if (!t.isValid()) {
                    TW_LOG_DEBUG3(s_log, prefix << "    field does not exist, creating");
                    t = to.addField(name.c_str(), toAt.getIndex());
                    toAt.skipInserted();
                }
                if (f.valueType() == TwValue::TYPE_RECORD) {
                    t.makeRecord(32);
                    t.setFlags(f.flags());
                    TW_LOG_DEBUG3(s_log, prefix << "    new value is a subrecord");
                } else {
                    TwValue value;
                    f.getValue(value);
                    t.setValue(value, f.flags());
                    TW_LOG_DEBUG3(s_log, prefix << "    new value is " << value);
                }
                t.setRevision(d.info);
            } else if (t.isValid()) {
                // A dropped field passes on its flags and revision, not its value.
                t.setFlags(f.flags());
                t.setRevision(d.info);
            }
        } else {
            TW_LOG_DEBUG2(s_log, prefix << "rejected because " << d.reason);
        }
        descend(f, t, prefix, depth);
    }

    void descend(const TwRecordField& f, const TwRecordField& t, const std::string& prefix, int depth) {
        if (!t.isValid()) {
            TW_LOG_DEBUG3(s_log, prefix << "- not recursing into because TO or FROM field is invalid");
            return;
        }
        if (f.valueType() != TwValue::TYPE_RECORD || t.valueType() != TwValue::TYPE_RECORD) {
            TW_LOG_DEBUG3(s_log, prefix << "- not recursing into because TO or FROM field is not a record ");
            return;
        }
        if ((m_mode == TwRecord::SYNC_UPLOAD || m_mode == TwRecord::SYNC_DOWNLOAD) &&
            (has(f, TwRecordField::LOCAL) || has(t, TwRecordField::LOCAL))) {
            TW_LOG_DEBUG3(s_log, prefix << "- not recursing into because TO or FROM field is local ");
            return;
        }
        TW_LOG_DEBUG3(s_log, prefix << "recursing");
        TwRecord fromSub(TwRecord::noStorage);
        f.getRecord(fromSub);
        TwRecord toSub(TwRecord::noStorage);
        t.openRecord(toSub);
        mergeFields(fromSub, toSub, depth + 1);
    }

    Decision decide(const TwRecordField& f, const TwRecordField& t, const std::string& name) const {
        switch (m_mode) {
        case 0:
        case TwRecord::LOCAL_SAVE:
            return localSave(f, t, name);
        case TwRecord::SYNC_UPLOAD:
            return syncUpload(f, t, name);
        case TwRecord::SYNC_DOWNLOAD:
            return syncDownload(f, t, name);
        default:
            return reject("unknown");
        }
    }

    static Decision reject(const char* reason) {
        Decision d;
        d.reason = reason;
        return d;
    }

    // The new info starts as TO's revision, or as zeros when TO has no such field.
    static Decision accept(const char* reason, const TwRecordField& t) {
        Decision d;
        d.accepted = true;
        d.reason = reason;
        if (t.isValid())
            d.info = t.revision();
        return d;
    }

    Decision localSave(const TwRecordField& f, const TwRecordField& t, const std::string& name) const {
        if (has(f, TwRecordField::MANUALLY_RESOLVED))
            return reject("memory is manually resolved");
        if (t.isValid() && has(t, TwRecordField::MANUALLY_RESOLVED))
            return reject("server is manually resolved");
        if (f.isLocallyChanged()) {
            Decision d = accept("dirty", t);
            d.info.current.volume = m_volumeId;
            if (t.isValid())
                d.info.current.number = t.revision().current.number + 1;
            else
                d.info = TwRevision{{0, 0}, {m_volumeId, 1}};
            return d;
        }
        if (t.isValid())
            return reject("not dirty");
        TW_THROW(s_recordLog, TwRecordException(u"in-memory field '" + fromUtf8(escapeInvalidUtf8(name)) +
                                                u"' not dirtied, and does not exist in new record"));
    }

    Decision syncUpload(const TwRecordField& f, const TwRecordField& t, const std::string& name) const {
        const TwRevision fr = f.revision();
        if (has(f, TwRecordField::LOCAL))
            return reject("client is local");
        if (has(f, TwRecordField::MANUALLY_RESOLVED))
            return uploaded("client is manually resolved", f, t);
        if (fr.current.volume == 0)
            return localSave(f, t, name);
        if (!t.isValid())
            return uploaded("not on server", f, t);
        const TwRevision tr = t.revision();
        if (has(t, TwRecordField::MANUALLY_RESOLVED))
            return uploaded("server is manually resolved", f, t);
        if (has(t, TwRecordField::LOCAL))
            return reject("server is local");
        if (fr.master == fr.current)
            return reject("client is unchanged");
        if (fr.master == tr.current)
            return uploaded("client is based on server and made a change", f, t);
        if (fr.current.volume != tr.current.volume)
            return reject("client is older than server (different master volume)");
        if (fr.current.number > tr.current.number)
            return uploaded("server is based on client volume and client version is newer", f, t);
        return reject("server is based on client volume and client version is not newer");
    }

    // The server's field takes the client's current pair and keeps its master.
    static Decision uploaded(const char* reason, const TwRecordField& f, const TwRecordField& t) {
        Decision d = accept(reason, t);
        d.info.current = f.revision().current;
        return d;
    }

    Decision syncDownload(const TwRecordField& f, const TwRecordField& t, const std::string& name) const {
        const TwRevision fr = f.revision();
        if (has(f, TwRecordField::LOCAL))
            return reject("server is local");
        if (has(f, TwRecordField::MANUALLY_RESOLVED))
            return reject("server is manually resolved");
        if (fr.current.volume == 0)
            return localSave(f, t, name);
        if (!t.isValid())
            return downloaded("not on client", f, t);
        const TwRevision tr = t.revision();
        if (has(t, TwRecordField::MANUALLY_RESOLVED))
            return reject("client is manually resolved");
        if (has(t, TwRecordField::LOCAL))
            return reject("client is local");
        if (fr.current == tr.master)
            return reject("sync re-download");
        if (tr.current.volume != fr.current.volume)
            return downloaded("sync download of change from different client", f, t);
        if (fr.current.number >= tr.current.number)
            return downloaded("sync download of latest client version", f, t);
        return reject("sync download of old client version");
    }

    // The client's field takes the server's current pair as its master and current.
    static Decision downloaded(const char* reason, const TwRecordField& f, const TwRecordField& t) {
        Decision d = accept(reason, t);
        d.info.master = d.info.current = f.revision().current;
        return d;
    }

    uint32_t m_mode;
    uint32_t m_volumeId;
};

}  // namespace

void TwRecord::resolveConflicts(const TwRecord& from, TwRecord& to, uint32_t mode, uint32_t volumeId) {
    if (!to.hasStorage())
        TW_THROW(s_recordLog, TwRecordException(u"invalid record"));
    // FROM is read through a view of its own, so that writes into TO never change it under the walk.
    const TwRecord source = from.hasStorage() ? TwRecord(from) : TwRecord();
    const bool trace = s_log->isEnabled(TW_LEVEL_DEBUG2);
    if (trace) {
        TW_LOG_DEBUG2(s_log, "*** begin conflict resolution ***");
        TW_LOG_DEBUG2(s_log, "  type: " << std::to_string(mode));
        TW_LOG_DEBUG2(s_log, "vol-id: " << std::to_string(volumeId));
        TW_LOG_DEBUG2(s_log, "  FROM: " << source);
        TW_LOG_DEBUG2(s_log, "    TO: " << to);
    }
    // TO changes only when the whole merge succeeds. The original bytes are held here, so the
    // first write takes a private copy of them; a failure puts the original back into TO's
    // holder, which every view of TO (its parent record included) sees.
    const std::shared_ptr<TwContigBuf> original = *to.m_holder;
    const TwObjectType originalType = to.m_type;
    try {
        Merge merge(mode, volumeId);
        merge.mergeFields(source, to, 0);
    } catch (...) {
        *to.m_holder = original;
        to.m_type = originalType;
        throw;
    }
    if (trace) {
        TW_LOG_DEBUG2(s_log, "    TO: " << to);
        TW_LOG_DEBUG2(s_log, "*** end conflict resolution ***");
    }
}
