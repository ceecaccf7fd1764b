#include "LoopbackClient.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackClientText.h"
#include "TwClientCacheDbSchema.h"
#include "TwClientVolumeDbSchema.h"
#include "TwCollection.h"
#include "TwConfig.h"
#include "TwDatastoreApp.h"
#include "TwDatastoreObject.h"
#include "TwDatastoreResponseListener.h"
#include "TwDatastoreSession.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileCacheManager.h"
#include "TwFileGroup.h"
#include "TwFileRef.h"
#include "TwFileStat.h"
#include "TwHandshakeRecords.h"
#include "TwLifecycle.h"
#include "TwLocalStorage.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwLogAppender.h"
#include "TwLoginManager.h"
#include "TwObjectManager.h"
#include "TwQuery.h"
#include "TwRecord.h"
#include "TwServerAddress.h"
#include "TwStorage.h"
#include "TwSyncManager.h"
#include "TwTask.h"
#include "TwUploadPriority.h"
#include "TwVolumeManager.h"
#include "TwWorkspaceIdRepository.h"

TW_LOG_CATEGORY(s_log, "loopback.client");

namespace {

using loopback::ClientOptions;

// The cache that holds every file this client saved or fetched.
const TwString kCacheName = u"Loopback";
// How long a control command waits for an answer of the engine.
constexpr auto kAnswerWait = std::chrono::seconds(60);
// How many downloads may run at once: the limit that the service's client configuration hands
// the desktop ("maxdownload"), set here as the desktop sets it.
constexpr uint32_t kMaxConcurrentDownloads = 8;

bool refusesLogin(int status) {
    switch (status) {
    case TW_LOGIN_FAILED_UNKNOWN_USER:
    case TW_LOGIN_FAILED_PASSWORD:
    case TW_LOGIN_FAILED_DISABLED_USER:
    case TW_LOGIN_FAILED_ERROR:
    case TW_LOGIN_FAILED_TOO_MANY_FAILURES:
    case TW_LOGIN_FAILED_CAPABILITIES:
    case TW_LOGIN_FAILED_UNVERIFIED:
    case TW_LOGIN_FAILED_METADATA_GENERATION_MISMATCH:
    case TW_LOGIN_FAILED_TWOFA_REQUIRED:
        return true;
    default:
        // Connection and proxy failures and redirects are retried by the channels.
        return false;
    }
}

// What the start came to first: the engine started with a login accepted, a login refused by
// the server's handshake, or a TLS handshake that failed.
class StartOutcome {
public:
    enum Kind { PENDING, READY, REFUSED, TLS_FAILED, START_FAILED };

    void loginStatus(int status) {
        std::lock_guard<std::mutex> g(m_lock);
        if (status == TW_LOGIN_SUCCESS)
            m_loggedIn = true;
        else if (refusesLogin(status) && !m_loggedIn && m_kind == PENDING)
            settle(REFUSED, status, twLoginStatusText(status));
        decide();
    }
    void tlsFailed(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_loggedIn && m_kind == PENDING)
            settle(TLS_FAILED, 0, text);
    }
    void started(bool ok, const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        m_started = true;
        if (!ok && m_kind == PENDING)
            settle(START_FAILED, 0, text);
        decide();
    }
    Kind wait(int& status, std::string& text) {
        std::unique_lock<std::mutex> g(m_lock);
        m_changed.wait(g, [&] { return m_kind != PENDING; });
        status = m_status;
        text = m_text;
        return m_kind;
    }

private:
    void decide() {
        if (m_kind == PENDING && m_started && m_loggedIn)
            settle(READY, 0, std::string());
    }
    void settle(Kind kind, int status, const std::string& text) {
        m_kind = kind;
        m_status = status;
        m_text = text;
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    Kind m_kind = PENDING;
    bool m_loggedIn = false;
    bool m_started = false;
    int m_status = 0;
    std::string m_text;
};

// The credentials of the command line. The user name of the handshake is the user id in
// decimal; the clear password is handed over only here and hashed by the handshake with the
// service's salt.
class ClientLogin : public TwLoginHandler {
public:
    ClientLogin(const ClientOptions& options, StartOutcome& outcome) : m_options(options), m_outcome(outcome) {}
    bool getLogin(TwLoginInfo& login, int, const char16_t*) override {
        login = TwLoginInfo(kTwServiceLoginDomain, fromUtf8(m_options.user).c_str(), TwByteSpan(), TwByteSpan(), u"",
                            std::stoi(m_options.user));
        login.setPassword(fromUtf8(m_options.password));
        return true;
    }
    // No second factor can be given on this command line: the login is given up.
    bool getTwoFaId(TwString&, int64_t&, bool& cancelled) override {
        cancelled = true;
        return false;
    }
    void loginStatus(const TwLoginInfo&, int status) override {
        TW_LOG_INFO(s_log, "login status " << status << " (" << twLoginStatusText(status) << ")");
        m_outcome.loginStatus(status);
    }
    void capabilityNotice(const TwCapability&) override {}
    uint32_t getMetadataGeneration() override { return 0xFFFFFFFFu; }

private:
    const ClientOptions m_options;
    StartOutcome& m_outcome;
};

// The connection manager reports a failed connect only in its log: a TLS connect refused by
// the certificate checks or the handshake is told apart from a peer that is not there by the
// TLS words of its reason.
class TlsFailureWatch : public TwLogAppender {
public:
    explicit TlsFailureWatch(StartOutcome& outcome) : m_outcome(outcome) {}
    void append(const std::string& line) override {
        static const std::string kMark = "could not connect: ";
        const size_t at = line.find(kMark);
        if (at == std::string::npos)
            return;
        std::string detail = line.substr(at + kMark.size());
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r' || detail.back() == ']'))
            detail.pop_back();
        std::string lower = detail;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const char* word : {"certificate", "handshake", "ssl", "tls", "alert"}) {
            if (lower.find(word) != std::string::npos) {
                m_outcome.tlsFailed(detail);
                return;
            }
        }
    }

private:
    StartOutcome& m_outcome;
};

// The versions asked for and not yet answered, so that a group reported again while its
// download waits (each step of the download saves it) is not asked for twice.
class PendingDownloads {
public:
    // False when the version is asked for already.
    bool add(const TwString& version) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_versions.insert(version).second;
    }
    void remove(const TwString& version) {
        std::lock_guard<std::mutex> g(m_lock);
        m_versions.erase(version);
    }

private:
    std::mutex m_lock;
    std::set<TwString> m_versions;
};

TwString versionOf(const TwDsId& group, const TwString& key) { return group.getText() + u":" + key; }

// Keeps nothing of a delivered file: the cache keeps the file, the reference goes back. A
// failed request may be asked for again.
class DroppingRefListener : public TwFileRefListener {
public:
    DroppingRefListener(TwThreadTaskManager* manager, PendingDownloads& pending)
        : TwFileRefListener(manager), m_pending(pending) {}
    void handleReference(std::unique_ptr<TwFileRef> reference) override {
        m_pending.remove(versionOf(reference->getGroupPath(), reference->getVersionKey()));
        reference.reset();
    }
    void handleError(std::unique_ptr<TwFileGroup> group, const TwString& key) override {
        if (group)
            m_pending.remove(versionOf(group->getPath(), key));
        TwFileRefListener::handleError(std::move(group), key);
    }

private:
    PendingDownloads& m_pending;
};

// Asks the file cache for the latest version of every file group that the server holds and
// this client does not, as a user who wants every file here would: the file syncer then
// fetches it over a file channel into the cache. Each version is asked for once while its
// request is open.
class DownloadRequester : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    explicit DownloadRequester(TwDatastoreSession* session)
        : TwQueryListener(session), m_references(TwThreadTaskManager::instance(), m_pending) {}
    ~DownloadRequester() override { stop(); }
    void handleUpdate(std::unique_ptr<TwDatastoreObject> object, std::unique_ptr<TwRecordChanges>, bool) override {
        auto* group = dynamic_cast<TwFileGroup*>(object.get());
        if (!group)
            return;
        TwString key = group->getLastKey();
        const TwFileInfo* info = group->findFileInfo(key);
        if (!info || !info->isPresentOnServer() || info->hasLocalCopy() || info->isDownloadRequested())
            return;
        const TwString version = versionOf(group->getPath(), key);
        if (!m_pending.add(version))
            return;
        int status = 0;
        if (!TwFileCacheManager::instance().getFileReference(group->getPath(), key, &m_references, kCacheName, 100,
                                                             true, &status, false)) {
            m_pending.remove(version);
            TW_LOG_ERROR(s_log, "download of " << group->getPath() << ":" << key << " not requested, status "
                                               << status);
        }
    }

private:
    PendingDownloads m_pending;
    DroppingRefListener m_references;
};

// Collects the raw records of one query execution.
class RecordCollector : public TwQueryListener {
public:
    using TwQueryListener::handleUpdate;
    explicit RecordCollector(TwDatastoreSession* session) : TwQueryListener(session) {}
    ~RecordCollector() override { stop(); }
    void handleUpdate(std::unique_ptr<TwRecord> record, std::unique_ptr<TwRecordChanges>, bool) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_records.push_back(std::move(record));
    }
    void handleUpdatesComplete() override { finish(false); }
    void handleError() override { finish(true); }
    // False when the execution failed or did not end in time.
    bool wait(std::vector<std::unique_ptr<TwRecord>>& out) {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_changed.wait_for(g, kAnswerWait, [&] { return m_done; }) || m_failed)
            return false;
        out = std::move(m_records);
        return true;
    }

private:
    void finish(bool failed) {
        std::lock_guard<std::mutex> g(m_lock);
        m_done = true;
        m_failed = failed;
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<TwRecord>> m_records;
    bool m_done = false;
    bool m_failed = false;
};

// Waits for one bucket change id from the server.
class ChangeIdAnswer : public TwDatastoreResponseListener {
public:
    ChangeIdAnswer() : TwDatastoreResponseListener(static_cast<TwThreadTaskManager*>(nullptr)) {}
    void handleBucketChidResponse(uint32_t, int64_t changeId) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_changeId = changeId;
        m_answered = true;
        m_changed.notify_all();
    }
    bool wait(int64_t& changeId) {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_changed.wait_for(g, kAnswerWait, [&] { return m_answered; }))
            return false;
        changeId = m_changeId;
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_answered = false;
    int64_t m_changeId = 0;
};

// Reachable until the process ends (see LoopbackClient::m_outcome).
StartOutcome* const s_outcome = new StartOutcome();
ClientLogin* s_login = nullptr;

class LoopbackClient {
public:
    LoopbackClient(const ClientOptions& options, std::ostream& out) : m_options(options), m_out(out) {}

    int run(std::istream& in);

private:
    bool prepareFolders(std::string& error);
    void configure();
    int start();
    void afterStart();
    void stop();

    // One control line; false after "quit".
    bool handleLine(const std::string& line);
    std::string saveFile(const std::vector<std::string>& words);
    std::string saveRecord(const std::vector<std::string>& words);
    std::string rename(const std::vector<std::string>& words);
    std::string remove(const std::vector<std::string>& words);
    std::string dump(bool markersOnly);
    std::string changeId();

    std::unique_ptr<TwDatastoreSession> openLocalSession();
    // Whether the record is in the client volume, waiting for it as long as a command waits.
    bool waitForRecord(const TwDsId& path);
    bool allRecords(std::vector<std::unique_ptr<TwRecord>>& records);
    void reply(const std::string& line) { m_out << line << '\n' << std::flush; }
    std::string path(const std::string& name) const { return m_options.dataDir + "/" + name; }

    const ClientOptions& m_options;
    std::ostream& m_out;
    // The login manager and the log keep the login handler and the TLS watch as long as the
    // process runs, and engine threads may still call them while it ends: neither is freed.
    StartOutcome& m_outcome = *s_outcome;
    ClientLogin* m_login = nullptr;
    std::unique_ptr<TwDatastoreSession> m_session;
    std::unique_ptr<TwQuery> m_downloadQuery;
    std::unique_ptr<DownloadRequester> m_downloads;
    TwDsId m_workspace;
    int32_t m_bucket = 0;
    uint64_t m_incoming = 0;
};

bool LoopbackClient::prepareFolders(std::string& error) {
    std::error_code ec;
    for (const char* sub : {"", "store", "lvol.db", "filecache.db"}) {
        std::filesystem::create_directories(path(sub), ec);
        if (ec) {
            error = "cannot create " + path(sub) + ": " + ec.message();
            return false;
        }
    }
    return true;
}

// The engine's managers read the configuration; what no configuration element sets (the
// databases with their schema revisions, the storage folder, the bootstrap server and the
// login) is handed to them here, before they start.
void LoopbackClient::configure() {
    TwConfigManager::instance().loadString(fromUtf8(loopback::clientConfigXml(m_options)), nullptr, false, false,
                                           TwConfigManager::LOCAL);
    // After the log configuration, which resets every category's appenders.
    TwLogManager::instance().getCategory("framework.connection.manager")->addAppender(
        std::make_unique<TlsFailureWatch>(m_outcome));

    auto* store = new TwLocalStorageProvider();
    store->addFileServerPath(TwPath(fromUtf8(path("store")), u'/'));
    TwStorageManager::instance()->registerProvider(store);

    TwFileCacheManager& cache = TwFileCacheManager::instance();
    cache.setEnabled(true);
    cache.setDatabase(TwClientCacheDbSchema().initDb(TwPath(fromUtf8(path("filecache.db")), u'/')));

    TwVolumeManager& volumes = TwVolumeManager::instance();
    auto* root = dynamic_cast<TwLocalVolume*>(volumes.getConfiguredVolume(TwPath(u"/", u'/')));
    if (!root)
        TW_THROW(s_log, TwException(u"LoopbackException", u"no client volume configured at /"));
    root->setDatabase(TwClientVolumeDbSchema().initDb(TwPath(fromUtf8(path("lvol.db")), u'/')));
    // A new client volume asks this server for its id.
    volumes.setBootstrapAddress(TwServerAddress(fromUtf8(m_options.host), m_options.port, true));

    if (!s_login)
        s_login = new ClientLogin(m_options, m_outcome);
    m_login = s_login;
    TwLoginManager& logins = TwLoginManager::instance();
    logins.setLoginDomain(kTwServiceLoginDomain);
    logins.setLoginHandler(m_login);
    TwLoginInfo login;
    logins.getLoginInfo(login, 0, true, kTwServiceLoginDomain);
    m_bucket = std::stoi(m_options.user);
}

int LoopbackClient::start() {
    // The start may wait for the server (a new volume's id, the sync counters) for as long as a
    // refused login never lets it finish: it runs beside the wait for the first outcome.
    std::thread starter([this] {
        try {
            const int result = TwLifecycleManager::instance().start();
            const bool running = TwSyncManager::instance()->isRunning();
            m_outcome.started(running, running ? std::string() : "the sync manager did not start (" +
                                                                     std::to_string(result) + ")");
        } catch (const TwException& e) {
            m_outcome.started(false, toUtf8(e.getMessage()));
        } catch (const std::exception& e) {
            m_outcome.started(false, e.what());
        }
    });
    int status = 0;
    std::string text;
    const StartOutcome::Kind kind = m_outcome.wait(status, text);
    if (kind == StartOutcome::READY) {
        starter.join();
        reply("ready");
        return 0;
    }
    // The engine is left as it is: the start may still wait inside it, and nothing of the
    // user's was stored.
    starter.detach();
    if (kind == StartOutcome::REFUSED) {
        reply("refused " + std::to_string(status) + " " + text);
        return 3;
    }
    if (kind == StartOutcome::TLS_FAILED) {
        reply("tls-failed " + text);
        return 4;
    }
    reply("error " + text);
    return 1;
}

// The upload limit is the given one; the workspace object names this computer in the account (a
// conflicting version is kept under its name); the cache takes any size; the downloads are
// requested from now on.
void LoopbackClient::afterStart() {
    // As the desktop does once the service's client configuration has arrived.
    TwSyncManager::instance()->setMaxConcurrentUploads(m_options.maxUploads);
    m_session = openLocalSession();
    TwFileCacheManager::instance().setCacheLimit(kCacheName, INT64_MAX / 4, false);
    TwFileCacheManager::instance().setMaxConcurrentDownloads(kMaxConcurrentDownloads);

    auto* root = dynamic_cast<TwLocalVolume*>(TwVolumeManager::instance().getVolume(TwPath(u"/", u'/')));
    const uint32_t volumeId = root ? static_cast<uint32_t>(root->getVolumeId()) : 0;
    m_workspace = TwDsIdManager::instance().getObjDsId(static_cast<uint32_t>(m_bucket),
                                                       (u"ws_" + fromUtf8(std::to_string(volumeId))).c_str());
    const TwString name = fromUtf8(m_options.workspace);
    std::unique_ptr<TwDatastoreObject> existing;
    if (m_session->getObject(m_workspace, existing) != 0 || !existing || existing->getName() != name) {
        // A new workspace, or the one of this volume under the name given now.
        std::unique_ptr<TwDatastoreObject> workspace =
            existing ? std::move(existing) : std::make_unique<TwCollection>();
        workspace->setPath(m_workspace);
        workspace->setName(name);
        const int status = m_session->saveObject(*workspace, 0);
        if (status != 0)
            TW_LOG_ERROR(s_log, "workspace " << m_workspace << " not saved, status " << status);
    }
    TwWorkspaceIdRepository::instance().setWorkspaceId(m_workspace);

    m_downloads = std::make_unique<DownloadRequester>(m_session.get());
    m_downloadQuery = std::make_unique<TwQuery>(m_session.get());
    m_downloadQuery->setName(u"loopback client downloads");
    m_downloadQuery->addTestSpec(TwFileGroup::objectType(), nullptr, std::string(), true, -1, 0);
    m_downloadQuery->setPath(TwPath(u"/", u'/'));
    m_downloads->resume();
    m_downloadQuery->open(m_downloads.get(), TwQuery::NOTIFY_LIVE, false);
}

void LoopbackClient::stop() {
    if (m_downloadQuery)
        m_downloadQuery->close();
    m_downloadQuery.reset();
    TwLifecycleManager& lifecycle = TwLifecycleManager::instance();
    if (lifecycle.getState() == TwLifecycleManager::STARTED)
        lifecycle.stop();
    m_downloads.reset();
    if (m_session)
        m_session->close();
    m_session.reset();
}

std::unique_ptr<TwDatastoreSession> LoopbackClient::openLocalSession() {
    auto session = std::make_unique<TwDatastoreSession>(TwVolumeManager::instance(), TwThreadTaskManager::instance());
    TwAuthToken token;
    token.setUserId(0);
    token.roles |= TwAuthToken::ROLE_SUPER_USER;
    token.setAgentName(u"loopback client");
    session->open(token);
    return session;
}

bool LoopbackClient::waitForRecord(const TwDsId& path) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
    for (;;) {
        std::unique_ptr<TwRecord> record;
        if (m_session->getRecord(path, record) == 0 && record)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int LoopbackClient::run(std::istream& in) {
    std::string error;
    if (!prepareFolders(error)) {
        reply("error " + error);
        return 1;
    }
    TwDatastoreApp app(u"loopback-client", std::cerr, std::cerr);
    try {
        app.preinit();
        configure();
    } catch (const TwException& e) {
        reply("error " + toUtf8(e.getMessage()));
        return 1;
    }
    const int started = start();
    if (started != 0) {
        std::fflush(stdout);
        // The start may still wait inside the engine: the process ends here.
        std::_Exit(started);
    }
    afterStart();
    std::string line;
    while (std::getline(in, line)) {
        if (!handleLine(line))
            break;
    }
    stop();
    return 0;
}

bool LoopbackClient::handleLine(const std::string& line) {
    std::vector<std::string> words;
    std::string error;
    if (!loopback::splitWords(line, words, error)) {
        reply("error " + error);
        return true;
    }
    if (words.empty())
        return true;
    const std::string& command = words[0];
    std::string result;
    try {
        if (command == "quit")
            return false;
        if (command == "file")
            result = saveFile(words);
        else if (command == "record")
            result = saveRecord(words);
        else if (command == "rename")
            result = rename(words);
        else if (command == "remove")
            result = remove(words);
        else if (command == "dump")
            result = dump(false);
        else if (command == "markers")
            result = dump(true);
        else if (command == "chid")
            result = changeId();
        else
            result = "unknown command " + command;
    } catch (const TwException& e) {
        result = command + " failed: " + toUtf8(e.getMessage());
    } catch (const std::exception& e) {
        result = command + " failed: " + e.what();
    }
    reply(result.empty() ? "ok" : "error " + result);
    return true;
}

// A path argument must name an object inside a bucket.
bool validDsId(const std::string& text, TwDsId& out) {
    out = TwDsId(fromUtf8(text));
    return !text.empty() && text[0] == '/' && out.isValid(false) && out.getBucketId() > 0;
}

std::string statusText(const std::string& what, int status) { return what + " failed with status " + std::to_string(status); }

std::string LoopbackClient::saveFile(const std::vector<std::string>& words) {
    if (words.size() != 3)
        return "usage: file <dsid path> <local file>";
    TwDsId id;
    if (!validDsId(words[1], id))
        return "not a dsid path: " + words[1];
    const std::string source = words[2];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec))
        return "not a file: " + source;
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(source, ec));
    if (ec)
        return "cannot read " + source + ": " + ec.message();
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return "cannot read " + source;

    // The client volume counts the user's storage in the quota record of the bucket, which the
    // first download brings: a file saved before it arrives could not be counted.
    if (id.getBucketId() == m_bucket && !waitForRecord(TwDsIdManager::instance().getQuotaDsId(m_bucket)))
        return "the quota of bucket " + std::to_string(m_bucket) + " has not arrived from the server";

    std::unique_ptr<TwDatastoreObject> existing;
    const int fetched = m_session->getObject(id, existing);
    std::unique_ptr<TwFileGroup> group;
    if (fetched == 0 && existing) {
        group.reset(dynamic_cast<TwFileGroup*>(existing.get()));
        if (!group)
            return words[1] + " is no file group";
        existing.release();
    } else {
        group = std::make_unique<TwFileGroup>();
        group->setPath(id);
        // A new file is named as the local file is, as the sync layer names what it finds.
        group->setName(fromUtf8(std::filesystem::path(source).filename().string()));
    }

    // The new version: the newest of the group, made here, its data in the cache.
    TwFileInfo version(m_workspace, kCacheName.c_str());
    version.setTotalSize(size);
    version.setLocalSize(size);
    version.setLastModified(static_cast<int64_t>(st.st_mtime));
    version.setUploadPriority(defaultUploadPriority(size, static_cast<int64_t>(st.st_mtime)));
    const TwString previous = group->getLastKey();
    TwString key;
    if (!group->updateFile(version, previous, key))
        return "no file key for a new version of " + words[1];
    group->setLastKey(key);
    TwFileInfo* added = group->getFileInfo(key);
    TwLocalStorageProvider* store = TwStorageManager::instance()->getLocalStorageProvider();
    TwString storageKey, storageClass;
    if (!added || !store || store->createStorageKey(*group, key, m_session.get(), storageKey, storageClass, nullptr) != 0)
        return "no storage key for " + words[1];

    // The bytes are in place before the version is saved: the upload queue may take the version
    // at once.
    const std::filesystem::path target(toUtf8(fileUrlToPath(storageKey)));
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::filesystem::path partial = target.string() + ".part";
    if (ec || !std::filesystem::copy_file(source, partial, std::filesystem::copy_options::overwrite_existing, ec) ||
        (std::filesystem::rename(partial, target, ec), ec)) {
        std::filesystem::remove(partial, ec);
        return "cannot copy " + source + " into the cache";
    }
    added->setStorageKey(storageKey);
    added->setStorageClass(storageClass);
    added->setHaveLocalCopy(true);
    added->setLocalCopyReleased(false);
    const int saved = m_session->saveObject(*group, 0);
    if (saved != 0) {
        std::filesystem::remove(target, ec);
        return statusText("save of " + words[1], saved);
    }
    const int cached = TwFileCacheManager::instance().cacheLocalFile(*group, key, kCacheName);
    if (cached != 0)
        TW_LOG_ERROR(s_log, "version " << id << ":" << key << " not entered into the cache, status " << cached);
    return std::string();
}

std::string LoopbackClient::saveRecord(const std::vector<std::string>& words) {
    if (words.size() < 3)
        return "usage: record <dsid path> <type name> [<field>=<value> ...]";
    TwDsId id;
    if (!validDsId(words[1], id))
        return "not a dsid path: " + words[1];
    const TwString typeName = fromUtf8(words[2]);
    std::unique_ptr<TwDatastoreObject> object;
    std::unique_ptr<TwDatastoreObject> existing;
    if (m_session->getObject(id, existing) == 0 && existing) {
        if (existing->getObjectType().getTypeName() != typeName)
            return words[1] + " holds a " + toUtf8(existing->getObjectType().getTypeName());
        object = std::move(existing);
    } else {
        std::unique_ptr<TwObject> made;
        try {
            TwObjectManager::instance().createObject(made, typeName, false);
        } catch (const TwException&) {
            made.reset();
        }
        object.reset(dynamic_cast<TwDatastoreObject*>(made.get()));
        if (!object)
            return "no record type " + words[2];
        made.release();
        object->setPath(id);
        object->setName(TwString(id.getLeafName()));
    }

    std::vector<loopback::FieldAssignment> fields;
    for (size_t i = 3; i < words.size(); ++i) {
        loopback::FieldAssignment field;
        std::string error;
        if (!loopback::parseFieldAssignment(words[i], field, error))
            return error;
        if (field.name == "vm") {
            loopback::MembershipArgument member;
            if (!loopback::parseMembership(field.text, member, error))
                return error;
            TwDsId owner(fromUtf8(member.owner));
            if (!owner.isValid(false))
                return "not a dsid path: " + member.owner;
            object->addMembership(owner, fromUtf8(member.vector), static_cast<int32_t>(member.rank), false, false);
        } else if (field.name == "dn") {
            object->setName(fromUtf8(field.text));
        } else if (field.name == "p" || field.name == "ch") {
            return "field " + field.name + " is the engine's";
        } else {
            fields.push_back(field);
        }
    }
    TwRecord record(*object->getRecord(true));
    for (const auto& field : fields)
        record.getOrAddField(field.name).setValue(field.value, TwRecordField::KEEP_FLAGS);
    // Read back through the type: a value of another type than the field's would be dropped
    // for the field's default.
    std::unique_ptr<TwDatastoreObject> typed = TwDatastoreObject::createFromRecord(&record);
    if (!typed)
        return "record of type " + words[2] + " does not load";
    const TwRecord& check = *typed->getRecord(true);
    for (const auto& field : fields) {
        TwValue stored;
        const TwRecordField found = check.findField(field.name);
        if (!found.isValid() || !found.getValue(stored) || !stored.equals(field.value))
            return "field " + field.name + " of " + words[2] + " does not take " + field.text;
    }
    const int saved = m_session->saveObject(*typed, 0);
    return saved == 0 ? std::string() : statusText("save of " + words[1], saved);
}

std::string LoopbackClient::rename(const std::vector<std::string>& words) {
    if (words.size() != 3 || words[2].empty())
        return "usage: rename <dsid path> <new name>";
    TwDsId id;
    if (!validDsId(words[1], id))
        return "not a dsid path: " + words[1];
    std::unique_ptr<TwDatastoreObject> object;
    const int fetched = m_session->getObject(id, object);
    if (fetched != 0 || !object)
        return statusText("lookup of " + words[1], fetched);
    object->setName(fromUtf8(words[2]));
    const int saved = m_session->saveObject(*object, 0);
    return saved == 0 ? std::string() : statusText("save of " + words[1], saved);
}

std::string LoopbackClient::remove(const std::vector<std::string>& words) {
    if (words.size() != 2)
        return "usage: remove <dsid path>";
    TwDsId id;
    if (!validDsId(words[1], id))
        return "not a dsid path: " + words[1];
    const int removed = m_session->removeRecord(id, 0, 0);
    return removed == 0 ? std::string() : statusText("removal of " + words[1], removed);
}

bool LoopbackClient::allRecords(std::vector<std::unique_ptr<TwRecord>>& records) {
    RecordCollector collector(m_session.get());
    TwQuery query(m_session.get());
    query.setName(u"loopback client dump");
    query.addTestSpec(TwObjectType(u"TwDatastoreObject"), nullptr, std::string(), true, -1, 0);
    query.setPath(TwPath(u"/", u'/'));
    collector.resume();
    if (query.execute(&collector, TwQuery::NOTIFY_LIVE) != 0)
        return false;
    const bool done = collector.wait(records);
    query.close();
    if (!done)
        return false;
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        return TwDatastoreObject::pathOf(*a) < TwDatastoreObject::pathOf(*b);
    });
    return true;
}

std::string LoopbackClient::dump(bool markersOnly) {
    std::vector<std::unique_ptr<TwRecord>> records;
    if (!allRecords(records))
        return "the client volume did not answer the query";
    for (const auto& record : records) {
        const std::string path = loopback::escapeDumpText(toUtf8(TwDatastoreObject::pathOf(*record).getText()));
        const TwString type = record->getObjectType().getTypeName();
        if (markersOnly) {
            if (type == u"TwChidRecord") {
                int64_t marker = 0;
                record->get("chid_rec", marker);
                reply(path + " " + std::to_string(marker));
            }
            continue;
        }
        std::string line = path + " ch=" + std::to_string(TwDatastoreObject::chidOf(*record));
        if (type == u"TwFileGroup") {
            std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromRecord(record.get());
            auto* group = dynamic_cast<TwFileGroup*>(object.get());
            TwString key = group ? group->getLastKey() : TwString();
            const TwFileInfo* info = group ? group->findFileInfo(key) : nullptr;
            std::string sha1;
            if (info && info->hasLocalCopy() && !info->getStorageKey().empty())
                sha1 = loopback::sha1OfFile(toUtf8(fileUrlToPath(info->getStorageKey())));
            line += " size=" + (info ? std::to_string(info->getTotalSize()) : std::string("-"));
            line += " sha1=" + (sha1.empty() ? std::string("-") : sha1);
            const TwString previous = info ? info->getPreviousKey() : TwString();
            line += " previous_key=" + (previous.empty() ? std::string("-") : loopback::escapeDumpText(toUtf8(previous)));
        }
        line += " type=" + loopback::escapeDumpText(toUtf8(type)) + loopback::formatRecordFields(*record);
        reply(line);
    }
    return std::string();
}

std::string LoopbackClient::changeId() {
    TwSyncManager* sync = TwSyncManager::instance();
    TwDatastoreSession* remote = sync->isRunning() ? sync->getRemoteBackgroundSession() : nullptr;
    if (!remote)
        return "sync is not running";
    ChangeIdAnswer answer;
    remote->getBucketChangeIdAsync(m_bucket, &answer);
    int64_t changeId = 0;
    if (!answer.wait(changeId))
        return "the server did not answer";
    reply(std::to_string(changeId));
    return std::string();
}

}  // namespace

int runLoopbackClient(int argc, char** argv) {
    ClientOptions options;
    std::string error;
    if (!loopback::parseClientOptions(argc, argv, options, error)) {
        std::cout << "error " << error << std::endl;
        return 2;
    }
    LoopbackClient client(options, std::cout);
    return client.run(std::cin);
}
