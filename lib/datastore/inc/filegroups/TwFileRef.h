#pragma once
// References to one version's local file, the listeners they are handed to, and the source
// that hands them out (the file cache manager installs itself as that source).
#include <cstdint>
#include <memory>

#include "TwDsId.h"
#include "TwResponseListener.h"
#include "TwString.h"

class TwCallbackTaskSource;

// One version of one file group whose local file is held for the reference's owner. Destroying
// the reference lets the file go.
class TwFileRef {
public:
    TwFileRef(const TwDsId& groupPath, const TwString& versionKey, const TwString& storageKey);
    virtual ~TwFileRef();
    TwFileRef(const TwFileRef&) = delete;
    TwFileRef& operator=(const TwFileRef&) = delete;

    const TwDsId& getGroupPath() const { return m_groupPath; }
    const TwString& getVersionKey() const { return m_versionKey; }
    const TwString& getStorageKey() const { return m_storageKey; }

private:
    TwDsId m_groupPath;
    TwString m_versionKey;
    TwString m_storageKey;
};

// Told on its own serial task group (on the session's callback task manager) of a reference or
// of the error that kept it from coming.
class TwFileRefListener : public TwResponseListener {
public:
    explicit TwFileRefListener(TwCallbackTaskSource* session);
    ~TwFileRefListener() override;

    virtual void handleReference(std::unique_ptr<TwFileRef> reference) = 0;
    // The base discards the error.
    virtual void handleError(std::unique_ptr<TwString> error);
};

// Hands out references to versions' local files, downloading them first when asked.
class TwFileReferenceSource {
public:
    virtual ~TwFileReferenceSource();
    // False when neither a reference nor a download could be arranged.
    virtual bool getFileReference(const TwDsId& groupPath, const TwString& versionKey, TwFileRefListener* listener,
                                  const TwString& cacheName, uint32_t downloadPriority, bool resumable, int* status,
                                  bool final) = 0;
};
