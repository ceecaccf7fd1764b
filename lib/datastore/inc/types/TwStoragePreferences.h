#pragma once
// A user's storage preferences: the storage provider that new files of the user go to
// ("new_file_provider_name", text, default ""; empty for the default provider). Stored at the
// storage-preferences dsid of the user's bucket.
#include <cstdint>
#include <memory>

#include "TwDatastoreObject.h"
#include "TwString.h"

class TwDatastoreSession;

class TwStoragePreferences : public TwDatastoreObject {
public:
    TwStoragePreferences();
    ~TwStoragePreferences() override;

    // The base fields, then "new_file_provider_name".
    void exchange(TwRecordExchange& ex) override;

    // The preferences of the user, fetched through the session from the storage-preferences
    // dsid of the user's bucket. No session, the user id -1 or a failed fetch give false (after
    // a debug line); a stored object of another type gives true with a null result. Defined
    // with the sessions (src/volumes), which this folder does not reach.
    static bool load(TwDatastoreSession* session, int32_t userId, std::unique_ptr<TwStoragePreferences>& out);

    const TwString& getNewFileProviderName() const { return m_newFileProviderName; }
    void setNewFileProviderName(const char16_t* name) { m_newFileProviderName = name ? name : u""; }

private:
    TwString m_newFileProviderName;
};
