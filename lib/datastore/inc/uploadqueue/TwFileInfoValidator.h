#pragma once
// Before the upload queue retries an upload that keeps failing, the validator checks that the
// version's data is still in local storage. Data that stays missing for 10 minutes while the
// version's record does not change makes the upload invalid: a TwInvalidUploadRecord is saved
// as a new object in the signed-in user's bucket and validate() answers false, after which the
// upload is given up. Everything else (data present, record changed or gone, no local copy,
// still within the grace time) answers true.
//
// The time each storage key was first found missing is kept process-wide across validators,
// under one mutex. Lines go to "datastore.file_validator".
#include <cstdint>
#include <functional>
#include <memory>

#include "TwDsId.h"
#include "TwString.h"

class TwDatastoreSession;
class TwFileGroup;
class TwFileInfo;
class TwLogCategory;

class TwFileInfoValidator {
public:
    // Milliseconds since the epoch.
    using Clock = std::function<int64_t()>;
    // Seconds a key may stay missing before the upload is invalid: more than this many.
    static constexpr int64_t kGraceSeconds = 599;

    // The session is not owned; without a clock the system clock is used.
    TwFileInfoValidator(const TwDsId& groupDsId, const TwString& groupKey, TwDatastoreSession* session,
                        Clock clock = Clock());
    ~TwFileInfoValidator();
    TwFileInfoValidator(const TwFileInfoValidator&) = delete;
    TwFileInfoValidator& operator=(const TwFileInfoValidator&) = delete;

    // True when the upload may be retried; false when it was found invalid and recorded.
    bool validate();

    // Forgets every missing key (tests start from a clean table).
    static void clearMissingTable();
    static TwLogCategory* logCategory();

private:
    bool loadFileInfo();
    bool loadLocalCopyKey();
    bool storageExists();
    bool checkStorage();
    void saveInvalidUploadRecord();

    TwDsId m_groupDsId;
    TwString m_groupKey;
    TwDatastoreSession* m_session;
    std::unique_ptr<TwFileGroup> m_group;
    TwFileInfo* m_fileInfo = nullptr;
    TwString m_storageKey;
    Clock m_clock;
};
