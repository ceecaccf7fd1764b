#pragma once
// What the writing operations of the local volume share: their flag bits, the save mode the
// flags give, the change kinds of open-query notifications and the user prefix of their log
// lines.
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>

#include "TwAuthToken.h"
#include "TwDatastoreObject.h"
#include "TwRecord.h"
#include "TwString.h"

namespace twlocalvolume {

enum : uint32_t {
    // No open query hears of the write.
    FLAG_NO_NOTIFY = 0x02,
    FLAG_SYNC_UPLOAD = 0x08,
    // Wins over FLAG_SYNC_UPLOAD.
    FLAG_SYNC_DOWNLOAD = 0x10,
    // Removal only: the row goes.
    FLAG_PURGE = 0x40,
};

enum : int32_t { KIND_REMOVE = 2, KIND_SAVE = 129 };

// 3 sync download, 2 sync upload, else 1 on a server-mode volume and 0 on a client; the record
// merge takes it as its change mode.
inline uint32_t saveModeOf(uint32_t flags, bool server) {
    if (flags & FLAG_SYNC_DOWNLOAD)
        return 3;
    if (flags & FLAG_SYNC_UPLOAD)
        return 2;
    return server ? 1 : 0;
}

// "UserId:<id>, "
struct UserPrefix {
    const TwAuthToken& token;
};
inline std::ostream& operator<<(std::ostream& os, const UserPrefix& prefix) {
    return os << "UserId:" << prefix.token.getUserId() << ", ";
}

// Composes a text with stream insertions: (TwTextBuilder() << "a " << 5).text().
class TwTextBuilder {
public:
    template <class T>
    TwTextBuilder& operator<<(const T& value) {
        m_stream << value;
        return *this;
    }
    TwString text() const { return fromUtf8(m_stream.str()); }

private:
    std::ostringstream m_stream;
};

// The bucket of a path; -1 when it is no valid dsid.
inline int32_t bucketOfPath(const TwPath& path) {
    const TwDsId dsid(path);
    return dsid.isValid() ? dsid.getBucketId() : -1;
}

// "p" of a record, empty when it has none.
inline TwDsId pathOrEmpty(const TwRecord& record) {
    bool found = false;
    return TwDatastoreObject::pathOf(record, &found);
}

// A new record holding only "p": what a sync upload gets back.
inline std::unique_ptr<TwRecord> pathOnlyRecordOf(const TwDsId& dsid) {
    auto record = std::make_unique<TwRecord>();
    TwDatastoreObject::setPathOf(*record, dsid);
    return record;
}

// Whole seconds since 1970.
int64_t nowSeconds();

}  // namespace twlocalvolume
