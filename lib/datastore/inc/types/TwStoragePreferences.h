#pragma once
// A user's storage preferences: the storage provider that new files of the user go to
// ("new_file_provider_name", text, default ""; empty for the default provider). Stored at the
// storage-preferences dsid of the user's bucket.
#include "TwDatastoreObject.h"
#include "TwString.h"

class TwStoragePreferences : public TwDatastoreObject {
public:
    TwStoragePreferences();
    ~TwStoragePreferences() override;

    // The base fields, then "new_file_provider_name".
    void exchange(TwRecordExchange& ex) override;

    const TwString& getNewFileProviderName() const { return m_newFileProviderName; }
    void setNewFileProviderName(const char16_t* name) { m_newFileProviderName = name ? name : u""; }

private:
    TwString m_newFileProviderName;
};
