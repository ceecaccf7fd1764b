#include "TwFileChannel.h"

#include <limits>
#include <mutex>

#include "TwAggregationEvent.h"
#include "TwAuditDump.h"
#include "TwAuthToken.h"
#include "TwConnection.h"
#include "TwDatastoreSession.h"
#include "TwDiffSyncManager.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileChannelConfig.h"
#include "TwFileChannelHelper.h"
#include "TwFileChannelMsg.h"
#include "TwFileGroup.h"
#include "TwFileHash.h"
#include "TwFileInfo.h"
#include "TwFileTransferEvents.h"
#include "TwFileTransferListener.h"
#include "TwLocalStorage.h"
#include "TwLog.h"
#include "TwMerkleTreeFileHasher.h"
#include "TwMessage.h"
#include "TwMessageChannelExistsStatusHolder.h"
#include "TwObject.h"
#include "TwProtoChannel.h"
#include "TwQuery.h"
#include "TwQuota.h"
#include "TwRecordResourceUsage.h"
#include "TwStorage.h"
#include "TwStoragePreferences.h"
#include "TwTaskGroup.h"
#include "TwTask.h"
#include "TwURLHandle.h"

TW_LOG_CATEGORY(s_log, "datastore.file.channel");

namespace {

const TwObjectFactoryT<TwFileChannel> s_factory(typeid(TwFileChannel), u"TwFileChannel", u"TwMessageChannel");

std::mutex s_reporterLock;
TwFileChannel::EventReporter& reporter() {
    static TwFileChannel::EventReporter r;
    return r;
}

using Guard = std::lock_guard<TwRecursiveMutex>;

TwPath versionPath(const TwPath& groupPath, const TwString& key) {
    TwPath out(u'/');
    makeFileVersionPath(out, groupPath, key);
    return out;
}

TwAuthToken fileChannelSuperUser() {
    TwAuthToken token;
    token.setUserId(0);
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"fileChannel");
    return token;
}

bool sameHash(const TwFileHash& a, const TwFileHash& b) {
    return a.getLength() == b.getLength() && std::equal(a.getData(), a.getData() + a.getLength(), b.getData());
}

// The workers of the searches' callbacks. A search runs inside a channel step on a worker of
// the default pool and waits for its callbacks; on a pool of their own they never wait for a
// worker that is itself waiting. Never stopped: it lives as long as the process.
TwThreadTaskManager* sameContentCallbacks() {
    static TwThreadTaskManager* pool = [] {
        auto* manager = new TwThreadTaskManager(u"TwFileChannelSameContent");
        manager->setNumThreads(2);
        manager->start();
        return manager;
    }();
    return pool;
}

// The key under which stored content is indexed: the size and the hash bytes.
std::string contentIndexKey(int64_t size, const TwFileHash& hash) {
    std::string out = std::to_string(size) + ":";
    out.append(reinterpret_cast<const char*>(hash.getData()), hash.getLength());
    return out;
}

// Collects every version of a bucket's file groups that the server stores with a local copy, a
// storage key and a recorded hash: the content that later pushes into the bucket may reuse.
class TwSameContentListener : public TwQueryListener {
public:
    struct Found {
        std::string indexKey;
        TwPath groupPath;
        TwString key;
        TwString storageKey;
    };
    TwSameContentListener() : TwQueryListener(sameContentCallbacks(), true) {}
    using TwQueryListener::handleUpdate;
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (!group)
            return;
        TwFileGroup::FileInfoIterator versions(*group);
        TwString key;
        TwFileInfo* info = nullptr;
        bool global = false;
        while (versions.next(key, info, global)) {
            if (!global || !info || !info->isPresentOnServer() || !info->hasLocalCopy() ||
                info->getStorageKey().empty())
                continue;
            const TwFileHash* recorded = info->getFileHashEx();
            if (recorded && recorded->getLength())
                found.push_back({contentIndexKey(info->getTotalSize(), *recorded), TwPath(group->getPath()), key,
                                 info->getStorageKey()});
        }
    }
    std::vector<Found> found;
};

bool isDiffSyncKey(const TwString& key) { return key == u"signature" || key == u"delta"; }

void postStatusEvent(const TwPath& groupPath, const TwString& key, uint32_t kind, int64_t done, int64_t total,
                     bool hashMatch = false) {
    auto event = std::make_unique<TwFileTransferStatusEvent>(TwDsId(groupPath), key, kind, done, total);
    event->hashMatch = hashMatch;
    TwPlatformEventManager::instance().postEvent(std::move(event), 2);
}

// Percent-encodes every byte of the UTF-8 form but the unreserved characters.
TwString urlEncode(const TwString& text) {
    const std::string utf8 = toUtf8(text);
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return fromUtf8(out);
}

}  // namespace

// --- Names ---------------------------------------------------------------------------------------

namespace twfilechannel {

bool isValidVersionKey(const TwString& key) { return twlocalstorage::isVersionOrSlotKey(key); }

bool isValidGroupPath(const TwPath& path) {
    const TwString& text = path.getText();
    return text.size() >= 2 && text[0] == u'/' && text.find(u'\\') == TwString::npos &&
           text.find(u'\0') == TwString::npos && !twlocalstorage::hasDotComponent(text);
}

bool isStorageKeyInsideStorage(const TwString& storageKey) {
    if (storageKey.empty())
        return false;
    TwStorageManager* manager = TwStorageManager::instance();
    TwStorageProvider* provider = manager->findProviderForKey(storageKey);
    if (!provider)
        return false;
    if (auto* local = dynamic_cast<TwLocalStorageProvider*>(provider))
        return local->isStorageKeyInPool(storageKey);
    return true;
}

TwString assembleKopraUrl(const TwString& storageKey, const TwString& transformQuery) {
    if (transformQuery.empty())
        return TwString();
    // The query's own names and values, each encoded; a name "sk" would replace the key.
    TwString query;
    size_t start = 0;
    while (start <= transformQuery.size()) {
        size_t end = transformQuery.find(u'&', start);
        if (end == TwString::npos)
            end = transformQuery.size();
        const TwString pair = transformQuery.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find(u'=');
            const TwString name = pair.substr(0, eq);
            if (name == u"sk" || urlEncode(name) == u"sk")
                return TwString();
            if (!query.empty())
                query += u"&";
            query += urlEncode(name);
            if (eq != TwString::npos)
                query += u"=" + urlEncode(pair.substr(eq + 1));
        }
        start = end + 1;
    }
    const TwString url = TwFileChannelConfig::instance()->getBaseUrl() + u"?sk=" + urlEncode(storageKey) + u"&" + query;
    TW_LOG_DEBUG2(s_log, "assembleKopraUrl: Full KopraoD URL is " << url);
    return url;
}

}  // namespace twfilechannel

// --- Construction ----------------------------------------------------------------------------------

TwFileChannel::TwFileChannel(bool client) : m_bClient(client) {
    // The group deletes itself once its last task has left, so that a listener that holds the
    // last reference may let go of it from inside one of the group's own tasks.
    m_taskGroup = std::shared_ptr<TwTaskGroup>(new TwTaskGroup(true, true, TwThreadTaskManager::instance()),
                                               [](TwTaskGroup* group) {
                                                   group->cancelAll(true);
                                                   group->release();
                                               });
    m_taskGroup->setName(u"TwFileChannel");
    m_session = std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
    m_superuserSession = std::make_unique<TwDatastoreSession>(TwThreadTaskManager::instance());
    m_existsHolder = std::make_shared<TwMessageChannelExistsStatusHolder>(m_taskGroup);
    if (!client) {
        TwFileTransferMetrics metrics;
        m_bMetrics = true;
    }
    m_getFileHdlr = std::make_unique<TwGetFileRequestHdlr>(this);
    m_pushFileHdlr = std::make_unique<TwPushFileRequestHdlr>(this);
    registerRequestHandler(m_getFileHdlr.get());
    registerRequestHandler(m_pushFileHdlr.get());
    m_name = u"TwFileChannel";
    if (client) {
        m_progressListener = std::make_unique<TwFileProgressListener>(this);
        TwPlatformEventManager::instance().addListener(m_progressListener.get());
    }
}

TwFileChannel::~TwFileChannel() {
    leaveLiveSet();
    shutdown();
    removeRequestHandler(m_getFileHdlr.get());
    removeRequestHandler(m_pushFileHdlr.get());
    m_session->close();
    m_superuserSession->close();
}

TwString TwFileChannel::typeName() const { return u"TwFileChannel"; }

void TwFileChannel::setTransferListener(TwFileTransferListener* listener) {
    Guard g(m_lock);
    m_transferListener = listener;
}

TwFileTransferListener* TwFileChannel::getTransferListener() {
    Guard g(m_lock);
    return m_transferListener;
}

TwFileChannel::EventReporter TwFileChannel::setEventReporter(EventReporter r) {
    std::lock_guard<std::mutex> g(s_reporterLock);
    EventReporter previous = std::move(reporter());
    reporter() = std::move(r);
    return previous;
}

int64_t TwFileChannel::userId() const { return m_session->getAuthToken().getUserId(); }

void TwFileChannel::attachConnection(TwConnection* connection) {
    {
        Guard g(m_lock);
        TwProtoChannel* proto = connection ? connection->getProtoChannel() : nullptr;
        if (m_bClient) {
            m_session->open(fileChannelSuperUser());
        } else if (proto && !proto->isClient() && proto->isAuthenticated()) {
            m_session->open(proto->getAuthToken());
        } else {
            // Nobody this side authenticated is on the other end: serve nothing.
            TW_LOG_ERROR(s_log, "serving file channel on a connection without an authenticated peer: closing");
            m_bRefused = true;
        }
        m_taskGroup->start();
    }
    TwMessageChannel::attachConnection(connection);
    if (m_bRefused)
        closeRefusedChannel();
}

void TwFileChannel::closeRefusedChannel() {
    std::shared_ptr<TwMessageChannelExistsStatusHolder> holder = m_existsHolder;
    TwFileChannel* self = this;
    m_taskGroup->execute([self, holder] {
        std::lock_guard<TwRecursiveMutex> life(TwMessageChannel::lifeLock());
        {
            auto guard = holder->lockIfExists();
            if (!guard)
                return;
        }
        TwMessageChannel::closeChannelIfAlive(self, nullptr, true);
    });
}

void TwFileChannel::handleClose() {
    std::vector<TwPath> cut;
    TwFileTransferListener* listener = nullptr;
    {
        Guard g(m_lock);
        TW_LOG_DEBUG2(s_log, "handleClose ()");
        if (m_bClient) {
            cut.assign(m_setReceives.begin(), m_setReceives.end());
            listener = m_transferListener;
        }
    }
    for (const TwPath& path : cut) {
        TwPath groupPath(u'/');
        TwString key;
        splitFileVersionPath(path, groupPath, key);
        TW_LOG_INFO(s_log, "handleClose: generating download failure notification for " << groupPath.getText() << ":"
                                                                                       << key);
        if (listener)
            listener->notifyDownloadFailed(nullptr, TwDsId(groupPath), key, false, ERR_CONNECTION_CLOSED);
    }
    shutdown();
}

void TwFileChannel::shutdown() {
    if (m_bShutDown.exchange(true))
        return;
    // Gone first, before the lock: a callback that holds a read guard may be waiting for the
    // lock, and marking gone waits for every such callback.
    m_existsHolder->clearExists();
    m_taskGroup->stop();
    // A group that never started keeps what was queued; those steps never run either.
    m_taskGroup->cancelAll(false);
    // Answers still on their way run on the group from now on, find the channel gone and only
    // delete themselves; the group goes with the last listener or task that holds it.
    m_taskGroup->start();
    Guard g(m_lock);
    if (m_progressListener) {
        TwPlatformEventManager::instance().removeListener(m_progressListener.get());
        m_progressListener.reset();
    }
    m_setListeners.clear();
    m_mapUploads.clear();
}

// --- Bookkeeping -------------------------------------------------------------------------------------

bool TwFileChannel::markReceiveInProgress(const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    if (!m_setReceives.insert(versionPath(groupPath, key)).second) {
        TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", File receive in progress, ignoring duplicate - "
                                       << groupPath.getText() << ":" << key);
        return false;
    }
    return true;
}

void TwFileChannel::clearReceiveInProgress(const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    m_setReceives.erase(versionPath(groupPath, key));
}

bool TwFileChannel::isReceiveInProgress(const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    return m_setReceives.count(versionPath(groupPath, key)) != 0;
}

void TwFileChannel::addInfoToUploadSet(const TwPath& groupPath, const TwString& key,
                                       std::unique_ptr<TwFileInfo> info) {
    Guard g(m_lock);
    const TwString storageKey = info->getStorageKey();
    TW_LOG_DEBUG2(s_log, "addInfoToUploadSet: " << groupPath.getText() << ":" << key << " @ " << storageKey);
    const TwPath path = versionPath(groupPath, key);
    m_mapStorageKeys[storageKey] = path;
    auto it = m_mapUploads.find(path);
    if (it != m_mapUploads.end())
        TW_LOG_ERROR(s_log, "addInfoToUploadSet: " << path.getText() << " already exists.");
    m_mapUploads[path] = std::move(info);
}

void TwFileChannel::deleteInfoFromUploadSet(const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    auto it = m_mapUploads.find(versionPath(groupPath, key));
    if (it == m_mapUploads.end())
        return;
    const TwString storageKey = it->second->getStorageKey();
    TW_LOG_DEBUG2(s_log, "deleteInfoFromUploadSet: " << groupPath.getText() << ":" << key << " @ " << storageKey);
    m_mapStorageKeys.erase(storageKey);
    m_mapUploads.erase(it);
}

TwFileInfo* TwFileChannel::getUploadInfo(const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    auto it = m_mapUploads.find(versionPath(groupPath, key));
    if (it == m_mapUploads.end()) {
        TW_LOG_ERROR(s_log, "getUploadInfo: no entry in the upload map for " << groupPath.getText() << ":" << key);
        return nullptr;
    }
    return it->second.get();
}

void TwFileChannel::addListener(void* listener) {
    Guard g(m_lock);
    m_setListeners.insert(listener);
}

void TwFileChannel::removeListener(void* listener) {
    Guard g(m_lock);
    m_setListeners.erase(listener);
}

size_t TwFileChannel::getListenerCount() {
    Guard g(m_lock);
    return m_setListeners.size();
}

TwDatastoreSession* TwFileChannel::sessionForResource(TwFileGroup& group) {
    Guard g(m_lock);
    const int64_t bucket = group.getPath().getBucketId();
    if (bucket == userId())
        return m_session.get();
    if (m_superuserSession->isOpen())
        return m_superuserSession.get();
    TW_LOG_DEBUG2(s_log, "opening superuser session for resource lookup by user "
                             << userId() << " on resource record owned by " << bucket);
    m_superuserSession->open(fileChannelSuperUser());
    return m_superuserSession.get();
}

// --- Progress and metrics ----------------------------------------------------------------------------

void TwFileChannel::handleProgressEvent(const TwFileProgressEvent& event, int32_t flag) {
    auto copy = std::make_shared<TwFileProgressEvent>(event);
    scheduleFileChannelStep(this, [this, copy] { notifyTransferProgress(*copy); });
    (void)flag;
}

void TwFileChannel::notifyTransferProgress(const TwFileProgressEvent& event) {
    Guard g(m_lock);
    auto keyIt = m_mapStorageKeys.find(event.path);
    if (keyIt == m_mapStorageKeys.end()) {
        TW_LOG_DEBUG3(s_log, "notifyTransferProgress: storage key " << event.path << " not found in upload set");
        return;
    }
    auto it = m_mapUploads.find(keyIt->second);
    if (it == m_mapUploads.end()) {
        TW_LOG_ERROR(s_log, "notifyTransferProgress: " << keyIt->second.getText() << " not found in upload map.");
        return;
    }
    TwPath groupPath(u'/');
    TwString key;
    splitFileVersionPath(it->first, groupPath, key);
    const int64_t total = it->second->getTotalSize();
    const int64_t offset = total - event.bytesTotal + event.bytesDone;
    if (isDiffSyncKey(key)) {
        TwDiffSyncManager::instance().notifyFileTransferProgress(TwDsId(groupPath), key, offset, total);
        return;
    }
    TW_LOG_DEBUG3(s_log, "notifyTransferProgress: " << groupPath.getText() << ":" << key << " at offset " << offset
                                                    << " of " << total);
    postStatusEvent(groupPath, key, TwFileTransferStatusEvent::UPLOAD, offset, total);
}

void TwFileChannel::recordTransferMetric(uint32_t status, const TwString& /*description*/, uint32_t metricCode) {
    if (m_bMetrics)
        TwFileTransferMetrics::increment(status, metricCode);
}

void TwFileChannel::dumpStatus(TwAuditDump& dump) {
    Guard g(m_lock);
    dump.startElement("filechannel");
    dump.attribute("pending", m_pending);
    dump.attribute("committed", m_committed);
    dump.attribute("listeners", m_setListeners.size());
    if (!m_setReceives.empty()) {
        dump.startElement("received");
        dump.attribute("size", m_setReceives.size());
        for (const TwPath& path : m_setReceives) {
            dump.startElement("file");
            dump.attribute("path", path.getText());
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_mapUploads.empty()) {
        dump.startElement("upload_map");
        dump.attribute("size", m_mapUploads.size());
        for (const auto& entry : m_mapUploads) {
            dump.startElement("file");
            dump.attribute("path", entry.first.getText());
            entry.second->writeAudit(dump);
            dump.endElement();
        }
        dump.endElement();
    }
    if (!m_mapStorageKeys.empty()) {
        dump.startElement("storage_key_map");
        dump.attribute("size", m_mapStorageKeys.size());
        for (const auto& entry : m_mapStorageKeys) {
            dump.startElement("file");
            dump.attribute("key", entry.first);
            dump.attribute("path", entry.second.getText());
            dump.endElement();
        }
        dump.endElement();
    }
    dump.endElement();
}

void TwFileChannel::sendReply(const char16_t* type, int32_t messageId, TwObject& body) {
    sendMessage(std::make_unique<TwMessage>(*this, body, type, 1, messageId, 0, u""), nullptr, true);
}

// --- Uploads (client) ------------------------------------------------------------------------------------

void TwFileChannel::requestUpload(const TwPath& groupPath, const TwString& key, std::unique_ptr<TwFileInfo> info,
                                  std::unique_ptr<TwFileHash> hash) {
    TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", Scheduling task to initiate file upload for "
                                   << groupPath.getText() << ":" << key);
    auto held = std::make_shared<std::pair<std::unique_ptr<TwFileInfo>, std::unique_ptr<TwFileHash>>>(
        std::move(info), std::move(hash));
    scheduleFileChannelStep(
        this, [this, groupPath, key, held] { sendUploadRequest(groupPath, key, std::move(held->first), std::move(held->second)); },
        2);
}

void TwFileChannel::sendUploadRequest(const TwPath& groupPath, const TwString& key, std::unique_ptr<TwFileInfo> info,
                                      std::unique_ptr<TwFileHash> hash) {
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", sendUploadRequest: no file info. " << groupPath.getText() << "!"
                                      << key);
        return;
    }
    Guard g(m_lock);
    TW_LOG_INFO(s_log, "UserId:" << userId() << ", Sending file upload request for " << groupPath.getText() << ":"
                                 << key);
    const int64_t total = info->getTotalSize();
    postStatusEvent(groupPath, key, TwFileTransferStatusEvent::UPLOAD, 0, total);
    addInfoToUploadSet(groupPath, key, std::move(info));
    auto* handler = new TwPushFileResponseHdlr(this, groupPath, key);
    TwFileMsg body(groupPath, key.c_str(), 0, total, std::move(hash));
    body.setResumption(true);
    if (sendRequest(new TwMessage(*this, body, u"PushFile", 0, 0, 0, u""), handler, nullptr, true) == 0)
        delete handler;
}

void TwFileChannel::uploadToServer(std::unique_ptr<TwFileMsg> request, int32_t messageId) {
    Guard g(m_lock);
    const TwPath groupPath = request->getGroupPath();
    const TwString key = request->getGroupKey();
    TW_LOG_DEBUG2(s_log, "uploadToServer: " << groupPath.getText() << ":" << key);
    auto answer = [&](uint32_t status, const TwString& text) {
        TwFileChanStatus body(status, text.c_str());
        sendReply(u"GetFile", messageId, body);
    };
    if (!twfilechannel::isValidGroupPath(groupPath) || !twfilechannel::isValidVersionKey(key)) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", uploadToServer: refused request for " << groupPath.getText()
                                      << "!" << key);
        answer(ERR_INVALID, u"invalid group key");
        return;
    }
    TwFileInfo* info = getUploadInfo(groupPath, key);
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", uploadToServer: no upload map entry, could not send file at "
                                      << groupPath.getText() << "!" << key);
        answer(ERR_SYS_TEMP, groupPath.getText() + u" file no longer in the upload map");
        return;
    }
    const int64_t offset = request->getOffset();
    const int64_t length = request->getBytesRequested();
    const int64_t total = info->getTotalSize();
    // The range must lie inside the version: the peer chooses it.
    if (offset < 0 || length < 0 || offset > total || length > total - offset) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", uploadToServer: invalid range " << offset << "/" << length
                                      << " of " << total << " for " << groupPath.getText() << "!" << key);
        answer(ERR_INVALID, u"invalid offsets");
        return;
    }
    const TwString storageKey = info->getStorageKey();
    TW_LOG_DEBUG2(s_log, "uploadToServer: sending " << length << " bytes from offset " << offset << " of "
                                                    << groupPath.getText() << ":" << key);
    try {
        TwFileChanStatus body(0, u"");
        sendMessage(std::make_unique<TwMessage>(*this, body, storageKey, offset, length, u"GetFile", 1, messageId, 0,
                                                u""),
                    nullptr, true);
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", uploadToServer: storage exception caught, could not send file at "
                                      << storageKey << ": " << e.getMessage());
        deleteInfoFromUploadSet(groupPath, key);
        answer(ERR_SYS_TEMP, e.getMessage());
    } catch (const TwIoException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", uploadToServer: I/O error, could not send file at " << storageKey
                                      << ": " << e.getMessage());
        answer(ERR_SYS_TEMP, e.getMessage());
    }
}

void TwFileChannel::handlePushFileResponse(std::unique_ptr<TwFileChanStatus> status, const TwPath& groupPath,
                                           const TwString& key) {
    Guard g(m_lock);
    const uint32_t value = status->getStatus();
    if (value == 0 || value == ERR_NOT_NEEDED) {
        if (TwFileInfo* info = getUploadInfo(groupPath, key)) {
            const int64_t total = info->getTotalSize();
            if (value == 0)
                postStatusEvent(groupPath, key, TwFileTransferStatusEvent::UPLOAD, total, total);
            else
                postStatusEvent(groupPath, key, TwFileTransferStatusEvent::UPLOAD, 0, total, true);
        } else if (value == 0) {
            TW_LOG_ERROR(s_log, "UserId:" << userId()
                                          << ", handlePushFileResponse: no upload map entry, could not fire event of file at "
                                          << groupPath.getText() << "!" << key);
        }
    }
    deleteInfoFromUploadSet(groupPath, key);
    const TwDsId dsid(groupPath);
    TwFileTransferListener* listener = m_transferListener;
    if (value == 0 || value == ERR_NOT_NEEDED) {
        if (value == 0)
            TW_LOG_INFO(s_log, "completed upload of file " << groupPath.getText() << ":" << key);
        else
            TW_LOG_INFO(s_log, "file upload unnecessary due to hash match " << groupPath.getText() << ":" << key);
        if (listener)
            listener->notifyUploadComplete(dsid, key, this);
        return;
    }
    if (value == ERR_QUOTA) {
        TW_LOG_INFO(s_log, "TwFileChannel::handlePushFileResponse file push for " << groupPath.getText() << ":" << key
                                                                                 << " failed: quota exceeded");
        if (TwFileTransferQuota* quota = TwFileTransferQuota::installed())
            quota->notifyFileOverQuota(dsid, key);
    } else {
        TW_LOG_ERROR(s_log, "file push for " << groupPath.getText() << ":" << key << " failed with status " << value
                                             << " (" << status->statusName() << ") : " << status->getDescription());
    }
    if (listener)
        listener->notifyUploadFailed(dsid, key, value, this);
}

// --- Downloads (client) ----------------------------------------------------------------------------------

void TwFileChannel::requestDownload(std::unique_ptr<TwFileGroup> group, const TwString& key) {
    auto held = std::make_shared<std::unique_ptr<TwFileGroup>>(std::move(group));
    scheduleFileChannelStep(this, [this, held, key] { sendDownloadRequest(std::move(*held), key); }, 2);
}

void TwFileChannel::notifyDownloadFailure(std::unique_ptr<TwFileGroup> group, const TwPath& groupPath,
                                          const TwString& key, uint32_t status, bool fatal) {
    TwFileTransferListener* listener;
    {
        Guard g(m_lock);
        clearReceiveInProgress(groupPath, key);
        listener = m_transferListener;
    }
    if (listener)
        listener->notifyDownloadFailed(std::move(group), TwDsId(groupPath), key, fatal, status);
}

void TwFileChannel::sendDownloadRequest(std::unique_ptr<TwFileGroup> group, const TwString& key) {
    Guard g(m_lock);
    const TwPath groupPath = group->getPath();
    markReceiveInProgress(groupPath, key);
    if (!twfilechannel::isValidGroupPath(groupPath) || !twfilechannel::isValidVersionKey(key)) {
        TW_LOG_ERROR(s_log, "sendDownloadRequest: refused version name " << groupPath.getText() << ":" << key);
        notifyDownloadFailure(std::move(group), groupPath, key, ERR_INVALID, true);
        return;
    }
    TwFileInfo* info = group->getFileInfo(key);
    if (!info) {
        TW_LOG_ERROR(s_log, "sendDownloadRequest: " << groupPath.getText() << ":" << key << ", has no TwFileInfo.");
        notifyDownloadFailure(std::move(group), groupPath, key, 0, false);
        return;
    }
    int64_t offset = 0;
    int64_t length = 0;
    bool stored = false;
    try {
        reconcileLocalSize(*info, offset, length, stored, groupPath, key);
        if (!info->getStorageKey().empty() && TwStorageManager::instance()->exists(info->getStorageKey()) &&
            info->getLocalSize() == info->getTotalSize()) {
            TW_LOG_INFO(s_log, "No need to download file " << groupPath.getText() << ":" << key
                                                           << ", all the bytes are here. Pretending it was downloaded.");
            clearReceiveInProgress(groupPath, key);
            const int64_t total = info->getTotalSize();
            notifyDownloadTransferComplete(std::move(group), key, total, 0);
            return;
        }
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "sendDownloadRequest: reconcileLocalSize for " << groupPath.getText() << ":" << key
                                                                          << " failed with exception " << e.getMessage());
        notifyDownloadFailure(std::move(group), groupPath, key, 0, false);
        return;
    }
    TW_LOG_INFO(s_log, "Requesting " << length << " bytes from offset " << offset << " of file " << groupPath.getText()
                                     << ":" << key);
    postStatusEvent(groupPath, key, TwFileTransferStatusEvent::DOWNLOAD, 0, info->getTotalSize());
    if (info->getStorageKey().empty()) {
        int status;
        try {
            status = createStorageFile(group.get(), key, info, m_session.get(), nullptr, nullptr);
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "sendDownloadRequest: createStorageFile for " << groupPath.getText() << ":" << key
                                                                             << " failed with exception " << e.getMessage());
            status = 1;
        }
        if (status != 0) {
            TW_LOG_ERROR(s_log, "TwFileChannel::downloadFromServer () - createStorageKey failed with status " << status);
            notifyDownloadFailure(std::move(group), groupPath, key, 0, false);
            return;
        }
    }
    TwFileMsg body(groupPath, key.c_str(), offset, length, nullptr);
    body.setResumption(true);
    auto* receiver = new TwDownloadReceiver(this, std::move(group), key, offset, length);
    if (sendRequest(new TwMessage(*this, body, u"GetFile", 0, 0, 0, u""), receiver, nullptr, true) == 0)
        delete receiver;
}

bool TwFileChannel::storedDataMatches(const TwString& storageKey, const TwFileHash& hash) {
    try {
        std::unique_ptr<TwStorageTxn> txn;
        if (TwStorageManager::instance()->createReadTxn(storageKey, 0, txn) != 0 || !txn)
            return false;
        std::unique_ptr<TwFileHasher> hasher = makeSHA1MerkleTreeFileHasher();
        std::unique_ptr<TwMerkleTreeFileHash> actual = hasher->hashFile(*txn);
        return actual && actual->getLength() == hash.getLength() &&
               std::equal(actual->getData(), actual->getData() + actual->getLength(), hash.getData());
    } catch (const TwException& e) {
        // Data that storage no longer holds (a removed file) matches nothing.
        TW_LOG_ERROR(s_log, "could not hash the data at " << storageKey << ": " << e.getMessage());
        return false;
    } catch (const std::exception& e) {
        TW_LOG_ERROR(s_log, "could not hash the data at " << storageKey << ": " << e.what());
        return false;
    }
}

void TwFileChannel::notifyDownloadTransferComplete(std::unique_ptr<TwFileGroup> group, const TwString& key,
                                                   int64_t startOffset, int64_t bytesReceived,
                                                   const TwFileHash* receivedHash) {
    Guard g(m_lock);
    const TwPath groupPath = group->getPath();
    TwFileInfo* info = group->getFileInfo(key);
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", notifyDownloadTransferComplete: no file info. "
                                      << groupPath.getText() << "!" << key);
        notifyDownloadFailure(nullptr, groupPath, key, 0, false);
        return;
    }
    TW_LOG_DEBUG2(s_log, "notifyDownloadTransferComplete(): " << groupPath.getText() << ":" << key);
    clearReceiveInProgress(groupPath, key);
    info->setLocalSize(startOffset + bytesReceived);
    const int64_t total = info->getTotalSize();
    bool complete = info->getLocalSize() == total;
    if (complete) {
        // The bytes must be the version's: a download that does not match its hash keeps nothing.
        const TwFileHash* expected = info->getFileHashEx();
        const bool matches = !expected || !expected->getLength() ||
                             (receivedHash ? sameHash(*receivedHash, *expected)
                                           : storedDataMatches(info->getStorageKey(), *expected));
        if (!matches) {
            TW_LOG_ERROR(s_log, "downloaded data of " << groupPath.getText() << ":" << key
                                                      << " does not match its hash: removed");
            try {
                TwStorageManager::instance()->remove(info->getStorageKey());
            } catch (const TwStorageException& e) {
                TW_LOG_ERROR(s_log, "Error deleting storage key after a hash mismatch: " << e.getMessage());
            }
            resetUploadState(*group, key);
            info->setHaveLocalCopy(false);
            try {
                m_session->saveObject(*group, 0);
            } catch (const TwException& e) {
                TW_LOG_ERROR(s_log, "notifyDownloadTransferComplete: save failed: " << e.getMessage());
            }
            notifyDownloadFailure(std::move(group), groupPath, key, ERR_CONFLICT, true);
            return;
        }
        postStatusEvent(groupPath, key, TwFileTransferStatusEvent::DOWNLOAD, total, total);
        info->setHaveLocalCopy(true);
    }
    auto before = std::make_unique<TwFileInfo>(*info);
    int status;
    try {
        status = m_session->saveObject(*group, 0);
    } catch (const TwDatastoreException& e) {
        TW_LOG_ERROR(s_log, "notifyDownloadTransferComplete: save of " << groupPath.getText() << " failed: "
                                                                       << e.getMessage());
        notifyDownloadFailure(nullptr, groupPath, key, ERR_SYS_TEMP, false);
        return;
    }
    TwFileTransferListener* listener = m_transferListener;
    if (status != 0 && status != 1) {
        TW_LOG_INFO(s_log, "notifyDownloadTransferComplete: save failed for group at " << groupPath.getText());
        notifyDownloadFailure(nullptr, groupPath, key, 0, false);
        return;
    }
    if (status == 1)
        TW_LOG_INFO(s_log, "notifyDownloadTransferComplete: group for downloaded file at " << groupPath.getText()
                                                                                          << " was deleted from volume");
    TwFileInfo* saved = status == 0 ? group->getFileInfo(key) : nullptr;
    if (!saved) {
        TW_LOG_INFO(s_log, "notifyDownloadTransferComplete(): aborting because " << groupPath.getText() << ":" << key
                                                                               << " has disappeared");
        if (listener)
            listener->notifyDownloadVersionObsolete(std::move(group), key, std::move(before));
        return;
    }
    TW_LOG_DEBUG3(s_log, "notifyDownloadTransferComplete(): setHaveLocalCopy(true) and saved " << groupPath.getText()
                                                                                             << ":" << key);
    if (saved->hasLocalCopy()) {
        TW_LOG_INFO(s_log, "Completed downloading file " << groupPath.getText() << ":" << key);
        if (listener)
            listener->notifyDownloadComplete(std::move(group), key);
        return;
    }
    TW_LOG_INFO(s_log, "PARTIAL download of file " << groupPath.getText() << ":" << key << ", local size is "
                                                   << saved->getLocalSize() << ", total should be " << total);
    // The saved local size lets a later request resume; the file cache manager decides when.
    notifyDownloadFailure(std::move(group), groupPath, key, ERR_SYS_TEMP, false);
}

// --- Serving ---------------------------------------------------------------------------------------------

void TwFileChannel::handlePushFileRequest(std::unique_ptr<TwFileMsg> request, int32_t messageId) {
    Guard g(m_lock);
    const TwPath groupPath = request->getGroupPath();
    const TwString key = request->getGroupKey();
    TW_LOG_INFO(s_log, "UserId:" << userId() << ", Received PushFile request for " << groupPath.getText() << ":" << key);
    auto context = std::make_unique<TwPushRequestContext>(std::move(request), messageId);
    if (m_bClient) {
        // Pushes go to the service, never to a client.
        sendPushResponse(ERR_INVALID, u"invalid request", *context, 0);
        return;
    }
    if (!twfilechannel::isValidGroupPath(groupPath)) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", refused group path " << groupPath.getText());
        sendPushResponse(ERR_INVALID, u"invalid group", *context, 0);
        return;
    }
    if (!twfilechannel::isValidVersionKey(key)) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", refused version key " << key);
        sendPushResponse(ERR_INVALID, u"invalid group key", *context, 0);
        return;
    }
    if (!markReceiveInProgress(groupPath, key)) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", requested upload already in progress: " << groupPath.getText()
                                      << ":" << key);
        sendPushResponse(ERR_INVALID, u"in progress", *context, 0);
        return;
    }
    auto* listener = new TwPushRequestInfoListener(this, std::move(context));
    m_session->getRecordAsync(groupPath, listener);
    recordTransferMetric(0, TwString(), 0);
}

void TwFileChannel::handlePushRequestInfo(std::unique_ptr<TwPushRequestContext> context) {
    Guard g(m_lock);
    TwFileGroup& group = *context->getFileGroup();
    int32_t kind = 0;
    int64_t impact = 0;
    const TwRecord* record = group.getRecord(true);
    if (TwFileTransferQuota* quota = TwFileTransferQuota::installed())
        quota->getResourceUsage(*record, kind, impact);
    else
        TwRecordResourceUsage::get(*record, kind, impact);
    const TwDsId quotaPath = TwDsIdManager::instance().getQuotaDsId(static_cast<uint32_t>(group.getPath().getBucketId()));
    TwDatastoreSession* session = sessionForResource(group);
    auto* listener = new TwResourceMetricListener(this, std::move(context), kind, impact);
    session->getRecordAsync(quotaPath, listener);
}

void TwFileChannel::handleResourceMetrics(const TwResourceMetrics& metrics, std::unique_ptr<TwPushRequestContext> context,
                                          int32_t kind, int64_t impact) {
    Guard g(m_lock);
    const TwPath groupPath = context->getGroupPath();
    const TwString key = context->getGroupKey();
    TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", received quota resource metrics to validate push request"
                                   << groupPath.getText() << ":" << key);
    const TwFileInfo* info = context->getFileGroup()->getFileInfo(key);
    const int64_t size = info ? std::max<int64_t>(info->getTotalSize(), 0) : 0;
    const int64_t limit = metrics.getQuota(TW_RESOURCE_DEFAULT_FILE_STORAGE);
    const int64_t used = metrics.getUsage(TW_RESOURCE_COMMITTED_FILE_STORAGE) +
                         metrics.getExternalUsage(TW_RESOURCE_COMMITTED_EXTERNAL_STORAGE);
    // Compared without overflow: used + size > limit.
    if (used > limit || size > limit - used) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", Quota exceeded for resource " << getResourceKey(kind)
                                      << " with impact=" << impact << " usage " << used << " limit=" << limit
                                      << " - canceling file upload");
        finishPushRequest(ERR_QUOTA, u"Quota exceeded", std::move(context), 0);
        return;
    }
    TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", quota check OK for file upload with resource type "
                                   << getResourceKey(kind) << " with impact " << impact);
    retrieveStoragePrefs(std::move(context));
    recordTransferMetric(0, TwString(), 0);
}

void TwFileChannel::retrieveStoragePrefs(std::unique_ptr<TwPushRequestContext> context) {
    Guard g(m_lock);
    TwFileGroup& group = *context->getFileGroup();
    const uint32_t bucket = static_cast<uint32_t>(group.getPath().getBucketId());
    TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", retrieving storage preferences for userid " << bucket);
    const TwDsId path = TwDsIdManager::instance().getStoragePrefsDsId(bucket);
    TwDatastoreSession* session = sessionForResource(group);
    session->getRecordAsync(path, new TwStoragePrefsListener(this, std::move(context)));
}

void TwFileChannel::handleStoragePrefsLookup(std::unique_ptr<TwPushRequestContext> context) {
    Guard g(m_lock);
    const TwPath groupPath = context->getGroupPath();
    const TwString key = context->getGroupKey();
    TwFileGroup* group = context->getFileGroup();
    TwFileInfo* info = group->getFileInfo(key);
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", handleStoragePrefsLookup: no file info. " << groupPath.getText()
                                      << "!" << key);
        finishPushRequest(ERR_SYS_TEMP, u"no file info", std::move(context), TwFileTransferMetrics::ERR_SYS_TEMP_PROGRAM_ERROR);
        return;
    }
    // A stored key that does not lie inside this side's storage is never read or written.
    if (!info->getStorageKey().empty() && !twfilechannel::isStorageKeyInsideStorage(info->getStorageKey())) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", storage key of " << groupPath.getText() << ":" << key
                                      << " lies outside the storage: not used");
        info->setStorageKey(TwString());
        info->setLocalSize(0);
    }
    int64_t offset = 0;
    int64_t length = info->getTotalSize();
    bool stored = false;
    const bool resumption = context->getResumption();
    if (resumption) {
        TW_LOG_INFO(s_log, "UserId:" << userId() << ", File resumption IS supported by requester.");
        try {
            reconcileLocalSize(*info, offset, length, stored, groupPath, key);
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", handleStoragePrefsLookup: reconcileLocalSize for "
                                          << groupPath.getText() << ":" << key << " failed with exception "
                                          << e.getMessage());
            finishPushRequest(ERR_SYS_TEMP, u"size reconciliation", std::move(context),
                              TwFileTransferMetrics::STORAGE_PREFS_LOOKUP_RECONCILIATION_FAILURE);
            return;
        }
        if (info->getLocalSize() != -1 && info->getLocalSize() == info->getTotalSize() && stored) {
            TW_LOG_INFO(s_log, "UserId:" << userId() << ", File at " << groupPath.getText() << ":" << key
                                         << " is fully uploaded, but not present on server.  Marking as complete");
            context->setMatchedHash(true);
            const int64_t total = info->getTotalSize();
            notifyUploadTransferComplete(std::move(context), 0, 0, total, true);
            return;
        }
    } else {
        TW_LOG_INFO(s_log, "UserId:" << userId() << ", File resumption is NOT supported by requester.");
        offset = 0;
        length = info->getTotalSize();
    }
    if (!resumption || info->getStorageKey().empty()) {
        try {
            int status =
                createStorageFile(group, key, info, m_session.get(), context->getStoragePreferences(),
                                  context->getMessage().getHash());
            if (status == 0 && copyContentOfBucket(*group, key, *info, context->getMessage().getHash()))
                status = 7;
            if (status == 7) {
                TW_LOG_INFO(s_log, "UserId:" << userId() << ", Avoided uploading file that was already present, key = "
                                             << info->getStorageKey());
                context->setMatchedHash(true);
                const int64_t total = info->getTotalSize();
                notifyUploadTransferComplete(std::move(context), 0, 0, total, true);
                return;
            }
            if (status != 0) {
                TW_LOG_ERROR(s_log, "UserId:" << userId()
                                              << ", TwFileChannel::handleStoragePrefsLookup () - createStorageKey failed with status "
                                              << status);
                finishPushRequest(ERR_SYS_TEMP, u"file creation failed", std::move(context),
                                  TwFileTransferMetrics::STORAGE_PREFS_LOOKUP_STORAGE_FILE_CREATION_ERROR);
                return;
            }
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", handleStoragePrefsLookup: createStorageFile for "
                                          << groupPath.getText() << ":" << key << " failed with exception "
                                          << e.getMessage());
            finishPushRequest(ERR_SYS_TEMP, u"file creation failed", std::move(context),
                              TwFileTransferMetrics::STORAGE_PREFS_LOOKUP_STORAGE_FILE_CREATION_EXCEPTION);
            return;
        }
        offset = 0;
        length = info->getTotalSize();
        info->setLocalSize(0);
    }
    TW_LOG_INFO(s_log, "UserId:" << userId() << ", Requesting " << length << " bytes from offset " << offset
                                 << " of file " << groupPath.getText() << ":" << key);
    TwDatastoreSession* session = m_session.get();
    TwFileGroup& toSave = *group;
    auto* listener = new TwSendGetFileRequestListener(this, std::move(context), offset, length);
    session->saveRecordAsync(toSave, listener, 0);
    recordTransferMetric(0, TwString(), 0);
}

void TwFileChannel::sendGetFileRequest(std::unique_ptr<TwPushRequestContext> context, int64_t offset, int64_t length) {
    Guard g(m_lock);
    TwFileMsg body(context->getGroupPath(), context->getGroupKey().c_str(), offset, length, nullptr);
    body.setResumption(true);
    auto* receiver = new TwUploadReceiver(this, std::move(context), offset, length);
    if (sendRequest(new TwMessage(*this, body, u"GetFile", 0, 0, 0, u""), receiver, nullptr, true) == 0)
        delete receiver;
}

void TwFileChannel::volumeError(std::unique_ptr<TwPushRequestContext> context) {
    finishPushRequest(ERR_SYS_TEMP, u"Volume Error", std::move(context), TwFileTransferMetrics::GET_FILE_REQUEST_CANCELED);
}

void TwFileChannel::notifyUploadTransferComplete(std::unique_ptr<TwPushRequestContext> context, int64_t elapsedMs,
                                                 int64_t startOffset, int64_t bytes, bool success) {
    Guard g(m_lock);
    if (!context) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", notifyUploadTransferComplete: no request context.");
        return;
    }
    const TwPath groupPath = context->getGroupPath();
    const TwString key = context->getGroupKey();
    TwFileGroup* group = context->getFileGroup();
    TwFileInfo* info = group ? group->getFileInfo(key) : nullptr;
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", notifyUploadTransferComplete: no file info. "
                                      << groupPath.getText());
        // The push is answered all the same, so that the client does not wait for ever.
        finishPushRequest(ERR_INVALID, u"invalid group", std::move(context), 0);
        return;
    }
    const TwString storageKey = info->getStorageKey();
    TW_LOG_INFO(s_log, "UserId:" << userId() << ", notifyUploadTransferComplete: " << groupPath.getText() << ":" << key
                                 << " at key " << storageKey << " from offset " << startOffset << " with size " << bytes
                                 << " in " << elapsedMs << "ms");
    TwURLInfo sized;
    sized.size = -1;
    sized.exists = false;
    sized.present = false;
    try {
        TwStorageManager::instance()->getSizeStatus(storageKey, sized);
        if (sized.size < 0) {
            TW_LOG_ERROR(s_log, "notifyUploadTransferComplete: size () returned -1 for " << groupPath.getText() << ":"
                                                                                        << key << " at " << storageKey);
            TW_THROW(s_log, TwStorageException(3, u"size failed: file does not exist"));
        }
        info->setLocalSize(sized.size);
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", notifyUploadTransferComplete: size () failed for "
                                      << groupPath.getText() << ":" << key << " with storage exception "
                                      << e.getMessage());
    }
    const bool complete = info->getLocalSize() == info->getTotalSize() && sized.present;
    if (complete && success) {
        // Present only when the bytes are what the client announced.
        const TwFileHash* claimed = context->getMessage().getHash();
        // The receiver's hash of the bytes it wrote, else the stored bytes read back.
        const TwFileHash* received = context->getReceivedHash();
        const bool matches = !claimed || !claimed->getLength() ||
                             (received ? sameHash(*received, *claimed) : storedDataMatches(storageKey, *claimed));
        if (!matches) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", File hash conflict for " << groupPath.getText() << ":"
                                          << key << " at " << storageKey);
            context->setHashConflict(true);
            context->setMatchedHash(false);
            resetUploadState(*group, key);
            try {
                TwStorageManager::instance()->remove(storageKey);
            } catch (const TwStorageException& e) {
                TW_LOG_ERROR(s_log, "Error deleting storage key in notifyUploadTransferComplete: " << e.getMessage());
            }
        } else {
            info->setHaveLocalCopy(true);
            info->setPresentOnServer(true);
            info->setLocalCopyReleased(true);
            if (auto* merkle = dynamic_cast<const TwMerkleTreeFileHash*>(claimed)) {
                info->setFileHashEx(merkle);
                indexStoredContent(groupPath, key, info->getTotalSize(), *merkle, storageKey);
            } else {
                TW_LOG_ERROR(s_log, "notifyUploadTransferComplete: no file hash available for " << groupPath.getText()
                                                                                               << ":" << key);
            }
            TwAggregationEvent event(u"proxy_upload");
            event.addField(u"fileid", groupPath.getText().c_str());
            event.addField(u"userid", userId());
            event.addField(u"size", info->getLocalSize());
            event.addField(u"transfer_time", elapsedMs);
            std::lock_guard<std::mutex> rg(s_reporterLock);
            if (reporter())
                reporter()(event);
        }
    } else if (success) {
        TW_LOG_ERROR(s_log, "size mismatch for file that was supposedly complete: " << groupPath.getText() << ":" << key);
        resetUploadState(*group, key);
        try {
            TwStorageManager::instance()->remove(storageKey);
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "Error deleting storage key in notifyUploadTransferComplete: " << e.getMessage());
        }
    }
    TwFileGroup& toSave = *group;
    auto* listener = new TwSetPresOnServerListener(this, std::move(context));
    m_session->saveRecordAsync(toSave, listener, 0);
}

void TwFileChannel::sendPushResponse(uint32_t status, const TwString& description, TwPushRequestContext& context,
                                     uint32_t metricCode) {
    Guard g(m_lock);
    TW_LOG_DEBUG2(s_log, "UserId:" << userId() << ", sending push response " << status << " (" << description << ")"
                                   << " for " << context.getGroupPath().getText() << ":" << context.getGroupKey());
    TwFileChanStatus body(status, description.c_str());
    sendReply(u"PushFile", context.getMessageId(), body);
    recordTransferMetric(status, description, metricCode);
}

void TwFileChannel::finishPushRequest(uint32_t status, const TwString& description,
                                      std::unique_ptr<TwPushRequestContext> context, uint32_t metricCode) {
    Guard g(m_lock);
    sendPushResponse(status, description, *context, metricCode);
    clearReceiveInProgress(context->getGroupPath(), context->getGroupKey());
}

void TwFileChannel::handleGetRequestInfo(std::unique_ptr<TwRecord> record, int status, int32_t messageId,
                                         std::unique_ptr<TwFileMsg> request) {
    Guard g(m_lock);
    if (status == 0 && record) {
        sendFileToClient(*record, messageId, *request);
        return;
    }
    if (status == 1)
        sendGetFileError(ERR_INVALID, u"FileInfo not found", messageId, 0);
    else if (status == 2)
        sendGetFileError(ERR_ACCESS_DENIED, u"access denied", messageId, 0);
    else
        sendGetFileError(ERR_SYS_TEMP, u"system error", messageId, TwFileTransferMetrics::GET_INFO_LOOKUP_VOLUME_ERROR);
    TW_LOG_ERROR(s_log, "UserId:" << userId() << ", File group lookup at " << request->getGroupPath().getText()
                                  << " failed with status " << status);
}

void TwFileChannel::sendFileToClient(const TwRecord& record, int32_t messageId, const TwFileMsg& request) {
    Guard g(m_lock);
    const TwPath groupPath = request.getGroupPath();
    const TwString key = request.getGroupKey();
    auto refuse = [&](const std::string& log, const char16_t* text) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", " << log);
        sendGetFileError(ERR_INVALID, text, messageId, 0);
    };
    std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(&record);
    auto* group = dynamic_cast<TwFileGroup*>(object.get());
    if (!group)
        return refuse("invalid file group at " + toUtf8(groupPath.getText()), u"invalid or corrupt FileGroup");
    const TwFileInfo* info = twfilechannel::isValidVersionKey(key) ? group->getFileInfo(key) : nullptr;
    if (!info)
        return refuse("invalid file group key " + toUtf8(key) + " for FileGroup " + toUtf8(groupPath.getText()),
                      u"invalid group key");
    const TwString storageKey = info->getStorageKey();
    if (!info->hasLocalCopy() || !twfilechannel::isStorageKeyInsideStorage(storageKey))
        return refuse("file not available locally: " + toUtf8(groupPath.getText()) + ":" + toUtf8(key),
                      u"file not available");
    const int type = request.getTransformType();
    const int64_t offset = request.getOffset();
    const int64_t length = request.getBytesRequested();
    const int64_t total = info->getTotalSize();
    if ((type == 1 && request.getTransformQuery().empty()) || (type != 0 && type != 1))
        return refuse("Received Get File request with invalid transform type. type=" + std::to_string(type),
                      u"Invalid transform type for Get File request");
    TwString source = storageKey;
    int64_t sendOffset = offset;
    int64_t sendLength = length;
    if (type == 1) {
        if (length != -1 || offset != 0)
            return refuse("Received KopraoD request with invalid size/offset pair. size=" + std::to_string(length) +
                              ", offset=" + std::to_string(offset),
                          u"Incompatible size/offset for KopraoD request");
        source = twfilechannel::assembleKopraUrl(storageKey, request.getTransformQuery());
        if (source.empty())
            return refuse("Received KopraoD request with a refused transform query", u"Invalid transform type for Get File request");
        TW_LOG_DEBUG1(s_log, "UserId:" << userId() << ", Received KopraoD request, effective URL = " << source);
        sendOffset = 0;
        sendLength = -1;
        // The whole resource, its size read first: a URL that cannot be opened is answered here
        // rather than cut off by the connection.
        int64_t size = -1;
        if (TwStorageManager::instance()->getSize(source, size) != 0 || size < 0) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", Storage error, could not send file at " << source);
            sendGetFileError(ERR_SYS_TEMP, u"system error", messageId,
                             TwFileTransferMetrics::SEND_FILE_RESPONSE_STORAGE_EXCEPTION);
            return;
        }
        sendLength = size;
    } else {
        if (offset < 0)
            return refuse("-1 offset requested (not allowed)", u"invalid offset -1");
        if ((offset >= total && total != 0) || (total == 0 && offset != 0))
            return refuse("offset " + std::to_string(offset) + " is >= file size " + std::to_string(total),
                          u"invalid offset");
        if (length < -1 || length > total - offset)
            return refuse("Requested length/offset invalid: " + std::to_string(length) + "/" + std::to_string(offset),
                          u"invalid request length/offset");
        // -1 asks for the rest of the version.
        if (length == -1)
            sendLength = total - offset;
    }
    TW_LOG_INFO(s_log, "UserId:" << userId() << ", Sending file to client: " << source << " (" << sendLength
                                 << " bytes)");
    try {
        TwFileChanStatus body(0, u"");
        sendMessage(std::make_unique<TwMessage>(*this, body, source, sendOffset, sendLength, u"GetFile", 1, messageId,
                                                0, u""),
                    nullptr, true);
        recordTransferMetric(0, TwString(), 0);
    } catch (const TwStorageException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", Storage error, could not send file at " << storageKey << ": "
                                      << e.getMessage());
        sendGetFileError(ERR_SYS_TEMP, u"system error", messageId, TwFileTransferMetrics::SEND_FILE_RESPONSE_STORAGE_EXCEPTION);
    } catch (const TwIoException& e) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", I/O error, could not send file at " << storageKey << ": "
                                      << e.getMessage());
        sendGetFileError(ERR_SYS_TEMP, u"system error", messageId, TwFileTransferMetrics::SEND_FILE_RESPONSE_IO_EXCEPTION);
    }
}

void TwFileChannel::sendGetFileError(uint32_t status, const TwString& description, int32_t messageId,
                                     uint32_t metricCode) {
    TwFileChanStatus body(status, description.c_str());
    sendReply(u"GetFile", messageId, body);
    recordTransferMetric(status, description, metricCode);
}

// --- Storage and resumption ----------------------------------------------------------------------------

int TwFileChannel::createStorageFile(TwFileGroup* group, const TwString& key, TwFileInfo* info,
                                     TwDatastoreSession* session, const TwStoragePreferences* preferences,
                                     const TwFileHash* hash) {
    if (!group) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", createStorageFile: no file group. " << key);
        return 1;
    }
    const TwPath groupPath = group->getPath();
    if (!info) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", createStorageFile: no file info. " << groupPath.getText() << "!"
                                      << key);
        return 1;
    }
    Guard g(m_lock);
    if (!info->getStorageKey().empty())
        TW_LOG_INFO(s_log, "createStorageFile(): File " << groupPath.getText() << ":" << key << " already has storage key "
                                                        << info->getStorageKey() << ", but it will be overwritten.");
    const TwString hint = versionPath(groupPath, key).getText();
    TwString storageKey = info->getStorageKey();
    TwString storageClass;
    const int status = TwStorageManager::instance()->createStorageKeyWithPreferences(
        *group, key, session, preferences, storageKey, storageClass, hint, const_cast<TwFileHash*>(hash));
    if (status == 0 || status == 7) {
        info->setStorageKey(storageKey);
        info->setStorageClass(storageClass);
    }
    return status;
}

bool TwFileChannel::copyContentOfBucket(TwFileGroup& group, const TwString& key, TwFileInfo& info,
                                       const TwFileHash* hash) {
    Guard g(m_lock);
    const int64_t total = info.getTotalSize();
    if (!hash || !hash->getLength() || total <= 0 || info.getStorageKey().empty())
        return false;
    // Only the bucket of the pushed version is searched: a hash that the peer names must never
    // give it the content of somebody else's files.
    const int32_t bucket = TwPath(group.getPath()).getBucketId();
    auto indexed = m_storedContent.find(bucket);
    if (indexed == m_storedContent.end()) {
        const TwPath bucketPath(u"/tw/" + fromUtf8(std::to_string(bucket)));
        TwSameContentListener search;
        try {
            TwQuery query(m_session.get());
            query.setPath(bucketPath);
            query.setName(u"fileChannelSameContent");
            TwFileGroup probe;
            query.addTest(probe.getObjectType(), nullptr);
            if (query.execute(&search, TwQuery::NOTIFY_LIVE) != 0)
                return false;
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", search for stored content in " << bucketPath.getText()
                                          << " failed: " << e.getMessage());
            return false;
        }
        indexed = m_storedContent.emplace(bucket, std::multimap<std::string, StoredContent>()).first;
        for (TwSameContentListener::Found& f : search.found)
            indexed->second.emplace(std::move(f.indexKey),
                                    StoredContent{std::move(f.groupPath), std::move(f.key), std::move(f.storageKey)});
    }
    const TwPath groupPath(group.getPath());
    std::vector<TwString> candidates;
    const auto range = indexed->second.equal_range(contentIndexKey(total, *hash));
    for (auto it = range.first; it != range.second; ++it)
        if (!(it->second.groupPath == groupPath && it->second.key == key))
            candidates.push_back(it->second.storageKey);
    const TwString target = info.getStorageKey();
    for (const TwString& source : candidates) {
        // A recorded hash is a claim too: the stored bytes must match it before they are copied.
        if (!twfilechannel::isStorageKeyInsideStorage(source) || !storedDataMatches(source, *hash))
            continue;
        try {
            std::unique_ptr<TwStorageTxn> readTxn;
            std::unique_ptr<TwStorageTxn> writeTxn;
            if (TwStorageManager::instance()->createReadTxn(source, 0, readTxn) != 0 || !readTxn ||
                TwStorageManager::instance()->createWriteTxn(target, info.getStorageClass(), 0, total, writeTxn) != 0 ||
                !writeTxn)
                continue;
            if (TwURLHandle::copy(readTxn->getHandle(), writeTxn->getHandle()) && writeTxn->commit()) {
                TW_LOG_INFO(s_log, "UserId:" << userId() << ", content of " << versionPath(group.getPath(), key).getText() << " copied from "
                                             << source);
                info.setLocalSize(total);
                indexStoredContent(groupPath, key, total, *hash, target);
                return true;
            }
        } catch (const TwException& e) {
            TW_LOG_ERROR(s_log, "UserId:" << userId() << ", copy from " << source << " failed: " << e.getMessage());
        }
        try {
            TwStorageManager::instance()->remove(target);
        } catch (const TwStorageException& e) {
            TW_LOG_ERROR(s_log, "Error deleting storage key after a failed copy: " << e.getMessage());
        }
    }
    return false;
}

void TwFileChannel::indexStoredContent(const TwPath& groupPath, const TwString& key, int64_t size,
                                       const TwFileHash& hash, const TwString& storageKey) {
    Guard g(m_lock);
    auto indexed = m_storedContent.find(groupPath.getBucketId());
    if (indexed == m_storedContent.end() || !hash.getLength() || storageKey.empty())
        return;
    indexed->second.emplace(contentIndexKey(size, hash), StoredContent{groupPath, key, storageKey});
}

void TwFileChannel::reconcileLocalSize(TwFileInfo& info, int64_t& offset, int64_t& length, bool& stored,
                                       const TwPath& groupPath, const TwString& key) {
    Guard g(m_lock);
    const TwString storageKey = info.getStorageKey();
    const int64_t recorded = info.getLocalSize();
    int64_t actual = -1;
    stored = false;
    if (storageKey.empty()) {
        TW_LOG_INFO(s_log, "UserId:" << userId() << ", reconcileLocalSize: no storage key available");
    } else {
        TW_LOG_INFO(s_log, "UserId:" << userId() << ", reconcileLocalSize: retrieving size of file at " << storageKey);
        if (TwStorageManager::instance()->exists(storageKey)) {
            TwURLInfo sized;
            sized.size = -1;
            sized.exists = false;
            sized.present = false;
            TwStorageManager::instance()->getSizeStatus(storageKey, sized);
            actual = sized.size;
            stored = sized.present;
            TW_LOG_INFO(s_log, "UserId:" << userId() << ", reconcileLocalSize: file at " << storageKey << " has "
                                         << actual << " previously uploaded bytes");
        } else {
            actual = 0;
        }
    }
    if (actual != recorded && !storageKey.empty()) {
        info.setLocalSize(actual);
        if (recorded == -1 && actual == 0)
            TW_LOG_DEBUG2(s_log, "zeroing uninitialized local size for " << groupPath.getText() << ":" << key);
        else
            TW_LOG_INFO(s_log, "UserId:" << userId() << ", Recorded local size for " << groupPath.getText() << ":" << key
                                         << " " << recorded << " does not match actual size " << actual);
    }
    if (info.getLocalSize() > info.getTotalSize()) {
        TW_LOG_ERROR(s_log, "UserId:" << userId() << ", File at " << groupPath.getText() << ":" << key << " @ "
                                      << storageKey << " reconciled to invalid local size " << info.getLocalSize()
                                      << ", greater than total size " << info.getTotalSize() << " - resetting storage key");
        info.setStorageKey(TwString());
        info.setLocalSize(0);
        stored = false;
    }
    offset = info.getLocalSize() == -1 || info.getStorageKey().empty() ? 0 : info.getLocalSize();
    length = info.getTotalSize() - offset;
}

void TwFileChannel::resetUploadState(TwFileGroup& group, const TwString& key) {
    TwFileInfo* info = group.getFileInfo(key);
    if (!info) {
        TW_LOG_ERROR(s_log, "Tried to clear upload state for key '" << key << "' which does not exist in file group "
                                                                    << group.getPath().getText());
        return;
    }
    info->setStorageKey(TwString());
    info->setLocalSize(0);
}

void TwFileChannel::clearUploadState(std::unique_ptr<TwFileGroup> group, const TwString& key) {
    resetUploadState(*group, key);
    auto* listener = new TwClearUploadStateListener(this, versionPath(group->getPath(), key));
    m_session->saveRecordAsync(*group, listener, 0);
}

// --- Quota ----------------------------------------------------------------------------------------------

namespace {
TwFileTransferQuota* s_quota = nullptr;
std::mutex s_quotaLock;
}  // namespace

TwFileTransferListener::~TwFileTransferListener() = default;
TwFileTransferQuota::~TwFileTransferQuota() = default;

void TwFileTransferQuota::install(TwFileTransferQuota* quota) {
    std::lock_guard<std::mutex> g(s_quotaLock);
    s_quota = quota;
}

TwFileTransferQuota* TwFileTransferQuota::installed() {
    std::lock_guard<std::mutex> g(s_quotaLock);
    return s_quota;
}
