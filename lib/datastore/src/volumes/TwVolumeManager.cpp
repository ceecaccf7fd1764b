#include "TwVolumeManager.h"

#include <ostream>
#include <utility>

#include "TwAuthManager.h"
#include "TwAuthToken.h"
#include "TwConfigElement.h"
#include "TwDatabase.h"
#include "TwDatabaseManager.h"
#include "TwDatastoreAllocator.h"
#include "TwDatastoreLoginInfo.h"
#include "TwDsId.h"
#include "TwException.h"
#include "TwFileGroup.h"
#include "TwLocalVolume.h"
#include "TwLog.h"
#include "TwLoginManager.h"
#include "TwPruneCheck.h"
#include "TwRecord.h"
#include "TwRemoteVolume.h"
#include "TwServerAddress.h"
#include "TwUser.h"
#include "TwVolume.h"
#include "TwVolumeServerThreadPool.h"

TW_LOG_CATEGORY(s_log, "datastore.volume_manager");

namespace {

const TwPath& userVolumesPath() {
    static const TwPath path(TwVolumeManager::kUserVolumesMountPoint, u'/');
    return path;
}

int32_t volumeIdOf(TwVolume* volume) { return static_cast<int32_t>(volume->getVolumeId()); }

// The object type the file-group callbacks of a local volume apply to.
TwObjectType fileGroupType() {
    TwObjectType type;
    type.appendTypeName(u"TwFileGroup");
    type.appendTypeName(u"TwDatastoreObject");
    return type;
}

}  // namespace

const char16_t* const TwVolumeManager::kUserVolumesMountPoint = u"/Users/*";

TwPruningCallbackProvider::~TwPruningCallbackProvider() = default;
TwFileFilterCallbackProvider::~TwFileFilterCallbackProvider() = default;

// The manager's login store: the saved login lives at the well-known "login_info" dsid of the
// volume that holds it, read and written as the superuser.
struct TwVolumeManager::Impl : public TwLoginStore {
    explicit Impl(TwVolumeManager& manager)
        : manager(manager), token(u"", u"", 0, TwAuthToken::ROLE_SUPER_USER, u"", u"login manager") {}

    bool openSession() override {
        std::lock_guard<std::mutex> g(lock);
        const TwDsId dsid = TwDsIdManager::instance().getLoginInfoDsId();
        try {
            volume = manager.getVolume(dsid);
        } catch (const TwException& e) {
            TW_LOG_DEBUG2(s_log, "no volume for the saved login: " << e);
            volume = nullptr;
        }
        if (volume && volume->isLocal() && !volume->isOpen())
            volume = nullptr;
        return volume != nullptr;
    }

    void closeSession() override {
        std::lock_guard<std::mutex> g(lock);
        volume = nullptr;
    }

    int getSavedLogin(TwLoginInfo& login) override {
        std::lock_guard<std::mutex> g(lock);
        if (!volume)
            return 3;
        std::unique_ptr<TwRecord> record;
        const int status = volume->getRecord(token, TwDsIdManager::instance().getLoginInfoDsId(), record);
        if (status != 0)
            return status;
        std::unique_ptr<TwDatastoreObject> object = TwDatastoreObject::createFromOwnedRecord(std::move(record));
        auto* info = dynamic_cast<TwDatastoreLoginInfo*>(object.get());
        if (!info)
            return 3;
        login = info->getLoginInfo();
        return 0;
    }

    int saveLogin(const TwLoginInfo& login) override {
        std::lock_guard<std::mutex> g(lock);
        if (!volume)
            return 3;
        TwDatastoreLoginInfo info(login);
        info.setPath(TwDsIdManager::instance().getLoginInfoDsId());
        TwRecord* record = info.getRecord(true);
        return volume->saveRecord(token, *record, 0);
    }

    TwVolumeManager& manager;
    TwAuthToken token;
    std::mutex lock;
    TwVolume* volume = nullptr;
    // Values read without the manager lock.
    mutable std::mutex valuesLock;
    TwString accountDomain = kTwServiceLoginDomain;
    TwLoginStore* loginStore = nullptr;
};

TwVolumeManager& TwVolumeManager::instance() {
    // Never destroyed: sessions may still resolve volumes while the process exits.
    static TwVolumeManager* manager = new TwVolumeManager(true);
    return *manager;
}

TwVolumeManager::TwVolumeManager(bool registerListener)
    : TwConfigListener(u"TwVolumeManager", registerListener),
      TwLifecycleListener(u"TwVolumeManager"),
      m_impl(std::make_unique<Impl>(*this)) {}

TwVolumeManager::~TwVolumeManager() {
    // The volumes are stop()'s to delete; a manager destroyed without it lets them go unowned
    // rather than delete volumes that sessions may still hold.
    for (auto& entry : m_configuredVolumes)
        entry.second.release();
}

// ----- configuration

void TwVolumeManager::configure(TwConfigElement* root) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwConfigElementPtr element;
    root->getChild(element, u"volume_manager", false);
    if (!element)
        return;
    TwString serverType;
    element->getAttribute(serverType, u"server_type", false, u"volume");
    {
        std::lock_guard<std::mutex> v(m_impl->valuesLock);
        m_serverType = serverType;
    }
    m_maxRecordSize.store(element->getInt(u"max_record_size", false, DEFAULT_MAX_RECORD_SIZE));
    TW_LOG_INFO(s_log, "maximum record size is " << m_maxRecordSize.load() << " bytes");

    TwConfigElementList locals;
    element->getChildren(locals, u"local_volume", false);
    for (const TwConfigElementPtr& local : locals)
        configureLocalVolume(*local);
    TwConfigElementList remotes;
    element->getChildren(remotes, u"remote_volume", false);
    for (const TwConfigElementPtr& remote : remotes)
        configureRemoteVolume(*remote);
}

void TwVolumeManager::reconfigure(TwConfigElement* root) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwConfigElementPtr element;
    root->getChild(element, u"volume_manager", false);
    if (!element)
        return;
    TwConfigElementList remotes;
    element->getChildren(remotes, u"remote_volume", false);
    for (const TwConfigElementPtr& remote : remotes) {
        TwString mountText;
        remote->getAttribute(mountText, u"mount_point", true);
        const TwPath mountPoint(mountText, u'/');
        const int32_t id = remote->getInt(u"id", false, 0);
        if (m_volumesById.count(id)) {
            TW_LOG_DEBUG2(s_log, "remote volume " << id << " already mounted at path " << mountPoint
                                                  << ". Ignoring volume configuration.");
            continue;
        }
        TwRemoteVolume* volume = configureRemoteVolume(*remote);
        // A volume dropped as a duplicate by id is not connected.
        if (!volume)
            continue;
        connectRemoteVolume(mountPoint, volume);
    }
}

TwRemoteVolume* TwVolumeManager::configureRemoteVolume(TwConfigElement& element) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwString mountText;
    element.getAttribute(mountText, u"mount_point", true);
    const TwPath mountPoint(mountText, u'/');
    TwString host;
    element.getAttribute(host, u"hostname", true);
    const int32_t port = element.getInt(u"port", true, 0);
    const bool assignNewUsers = element.getBool(u"assign_new_users", false, true);
    const bool ssl = element.getBool(u"ssl", false, false);
    const TwServerAddress address(host, static_cast<uint16_t>(port), ssl);
    const int32_t id = element.getInt(u"id", false, 0);
    const int32_t channelCount = element.getInt(u"channel_count", false, 16);
    TwString pod;
    element.getAttribute(pod, u"pod", false, u"default_pod");

    auto* volume = new TwRemoteVolume(channelCount);
    TW_LOG_INFO(s_log, "Configuring New remote volume " << id << " mounted at path " << mountPoint);
    volume->setServerAddress(address);
    volume->setVolumeId(id);
    volume->setPodName(pod);
    volume->setAssignNewUsers(assignNewUsers);
    TW_LOG_INFO(s_log, "Configuring remote volume " << host << ":" << address.getPort() << " at path " << mountPoint
                                                    << " with channel count " << volume->getChannelCount()
                                                    << " in pod " << pod);
    const size_t before = m_configuredVolumes.size();
    addVolumeConfiguration(mountPoint, volume);
    return m_configuredVolumes.size() > before ? volume : nullptr;
}

void TwVolumeManager::connectRemoteVolume(const TwPath& mountPoint, TwVolume* volume) {
    TW_LOG_INFO(s_log, "connecting remote volume " << static_cast<const void*>(volume) << " with ID "
                                                   << volume->getVolumeId());
    if (auto* remote = dynamic_cast<TwRemoteVolume*>(volume))
        remote->connect(true, true, 0, nullptr);
    mountVolume(mountPoint, volume);
}

void TwVolumeManager::configureLocalVolume(TwConfigElement& element) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TwString mountText;
    element.getAttribute(mountText, u"mount_point", true);
    const TwPath mountPoint(mountText, u'/');
    if (m_configuredVolumes.count(mountPoint)) {
        TW_LOG_DEBUG2(s_log, "local volume already mounted at path " << mountPoint);
        return;
    }
    std::unique_ptr<TwDatabase> database;
    TwConfigElementPtr databaseElement;
    element.getChild(databaseElement, u"database", false);
    if (databaseElement)
        TwDatabaseManager::instance().createDatabase(databaseElement.get(), database);
    const int32_t id = element.getInt(u"id", false, 0);
    const bool server = element.getBool(u"server", false, false);
    const bool assignNewUsers = element.getBool(u"assign_new_users", false, true);
    const int32_t cacheSizeKb = element.getInt(u"cache_size_kb", false, 4096000);
    const int32_t membershipsThreshold = element.getInt(u"memberships_threshold", false, 100);
    const int32_t searchCacheSizeKb = element.getInt(u"search_cache_size_kb", false, cacheSizeKb);
    const bool shareBucketChid = element.getBool(u"share_bucket_chid", false, true);
    TW_LOG_INFO(s_log, "Configuring local volume at path " << mountPoint);

    auto volume = std::make_unique<TwLocalVolume>();
    volume->setDatabase(std::move(database));
    volume->setVolumeId(id);
    volume->setServer(server);
    volume->setAssignNewUsers(assignNewUsers);
    volume->setCacheSizeKb(cacheSizeKb);
    volume->setMembershipsThreshold(membershipsThreshold);
    volume->setSearchCacheSizeKb(searchCacheSizeKb);
    volume->setShareBucketChid(shareBucketChid);
    volume->setMaxRecordSize(static_cast<uint32_t>(m_maxRecordSize.load()));

    // A server volume prunes with the server check and the synced map, a client volume with
    // the client check and its own map.
    std::unique_ptr<TwPruneCheckFactory> factory;
    if (server)
        factory = std::make_unique<TwBasicPruneCheckFactory<TwServerPruneCheck>>();
    else
        factory = std::make_unique<TwBasicPruneCheckFactory<TwClientPruneCheck>>();
    const TwPrunedVersionsField& field = server ? TwPrunedVersionsField::SERVER : TwPrunedVersionsField::CLIENT;
    const TwObjectType groupType = fileGroupType();
    volume->addPruningCallback(groupType, std::make_unique<TwPruningCallback>(std::move(factory), field, server, server));
    volume->addFileFilterCallback(groupType, std::make_unique<TwFileFilterCallback>(field));
    for (auto& provider : m_fileFilterCallbackProviders)
        volume->addFileFilterCallback(provider->getObjectType(), provider->createCallback());
    for (auto& provider : m_pruningCallbackProviders)
        volume->addPruningCallback(provider->getObjectType(), provider->createCallback());

    addVolumeConfiguration(mountPoint, volume.release());
}

void TwVolumeManager::addVolume(const TwPath& mountPoint, TwVolume* volume) { addVolumeConfiguration(mountPoint, volume); }

void TwVolumeManager::addVolumeConfiguration(const TwPath& mountPoint, TwVolume* raw) {
    std::unique_ptr<TwVolume> volume(raw);
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (m_configuredVolumes.count(mountPoint) && mountPoint.getText() != kUserVolumesMountPoint) {
        TW_LOG_ERROR(s_log, "duplicate volume configuration for mount point " << mountPoint);
        volume.reset();
        TW_THROW(s_log, TwConfigElementException(u"invalid volume configuration"));
    }
    const int32_t id = volumeIdOf(volume.get());
    if (id != 0) {
        for (const auto& entry : m_configuredVolumes) {
            if (volumeIdOf(entry.second.get()) == id) {
                TW_LOG_DEBUG2(s_log, "volume " << id << " already configured");
                return;
            }
        }
    }
    // After any entries with the same key.
    m_configuredVolumes.emplace_hint(m_configuredVolumes.upper_bound(mountPoint), mountPoint, std::move(volume));
}

// ----- lifecycle

void TwVolumeManager::initialize() {}

void TwVolumeManager::cleanup() {}

void TwVolumeManager::start() {
    if (!openLocalVolumes())
        return;
    mountRemoteVolumes();
}

bool TwVolumeManager::openLocalVolumes() {
    // Opening a volume reads the id domain and takes the volume server pool, and both register
    // with the configuration manager when they are first used. The configuration manager calls
    // this manager's configure under its own lock, which then takes this manager's: both are
    // made before this manager's lock is taken, so that the two locks are never taken the other
    // way round.
    TwDsIdManager::instance();
    TwVolumeServerThreadPool::instance();
    std::unique_lock<std::recursive_mutex> g(m_lock);
    if (m_bLocalVolumesOpened)
        return true;
    bool opened = false;
    for (auto& entry : m_configuredVolumes) {
        TwVolume* volume = entry.second.get();
        if (!volume->isLocal())
            continue;
        // After a failed start the volumes opened before the failure stay open and mounted: a
        // new start goes on with the others.
        if (isMounted(volume)) {
            opened = true;
            continue;
        }
        TW_LOG_INFO(s_log, "opening local volume " << static_cast<const void*>(volume) << " with ID "
                                                   << volume->getVolumeId());
        // A local volume of another kind than the database-backed one comes opened by its maker.
        auto* local = dynamic_cast<TwLocalVolume*>(volume);
        // A volume that comes back without an id could not be bootstrapped (the program is
        // stopping): it is not mounted, and the next start tries again from the first.
        if (local && !local->open()) {
            TW_LOG_ERROR(s_log, "local volume at " << entry.first << " did not open");
            return false;
        }
        mountVolume(entry.first, volume);
        opened = true;
    }
    if (opened) {
        TwLoginStore* store;
        {
            std::lock_guard<std::mutex> v(m_impl->valuesLock);
            store = m_impl->loginStore ? m_impl->loginStore : m_impl.get();
        }
        g.unlock();
        TwLoginManager::instance().enableDatastoreAccess(store);
        g.lock();
    }
    m_bLocalVolumesOpened = true;
    return true;
}

void TwVolumeManager::mountRemoteVolumes() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& entry : m_configuredVolumes) {
        TwVolume* volume = entry.second.get();
        // A second start mounts nothing twice (a user volume would reach the allocator again).
        if (volume->isLocal() || isMounted(volume))
            continue;
        connectRemoteVolume(entry.first, volume);
    }
}

void TwVolumeManager::mountVolume(const TwPath& mountPoint, TwVolume* volume) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const int32_t id = volumeIdOf(volume);
    m_volumesById[id] = volume;
    if (userVolumesPath().isAncestorOf(mountPoint)) {
        m_userVolumes.push_back(volume);
        if (volume->getAssignNewUsers()) {
            TW_LOG_INFO(s_log, "adding volume with vid " << id << " for new user assignment");
            TwDatastoreAllocator::instance().addVolume(id);
        } else {
            TW_LOG_INFO(s_log, "volume with vid " << id << " not eligible for new user assignment");
        }
    } else {
        m_mountedVolumes[mountPoint] = volume;
    }
    if (mountPoint.getText() == u"/") {
        const int32_t rootBucket = TwDsIdManager::instance().getRootWorkingDsId().getBucketId();
        TW_LOG_DEBUG2(s_log, "auto-mapping root bucket");
        m_bucketMap[rootBucket] = volume;
    }
}

bool TwVolumeManager::isMounted(TwVolume* volume) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto it = m_volumesById.find(volumeIdOf(volume));
    return it != m_volumesById.end() && it->second == volume;
}

void TwVolumeManager::mount(const TwPath& path, TwVolume* volume) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const int32_t bucket = path.getBucketId();
    if (bucket == -1) {
        mountVolume(path, volume);
        return;
    }
    const auto it = m_bucketMap.find(bucket);
    if (it != m_bucketMap.end()) {
        if (it->second != volume) {
            TW_LOG_ERROR(s_log, "volume already mounted at bucket " << bucket);
            TW_THROW(s_log, TwDatastoreException(u"volume already mounted"));
        }
        TW_LOG_DEBUG2(s_log, "volume already mounted");
        return;
    }
    m_bucketMap[bucket] = volume;
    TW_LOG_INFO(s_log, "mounting volume " << static_cast<const void*>(volume) << " with id " << volume->getVolumeId()
                                          << " at bucket " << bucket);
}

void TwVolumeManager::stop() {
    unmountAll();
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_pruningCallbackProviders.clear();
    m_fileFilterCallbackProviders.clear();
}

void TwVolumeManager::unmountAll() {
    // The login store must not read a volume that is about to go (its lock comes before the
    // manager's).
    m_impl->closeSession();
    // The volumes are destroyed after the lock is released: their parts unregister from the
    // configuration manager, whose lock comes before this manager's (it configures the manager
    // under its own lock).
    std::multimap<TwPath, std::unique_ptr<TwVolume>> leaving;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        for (TwVolume* volume : m_userVolumes) {
            if (volume->getAssignNewUsers())
                TwDatastoreAllocator::instance().removeVolume(volumeIdOf(volume));
        }
        m_mountedVolumes.clear();
        m_bucketMap.clear();
        m_volumesById.clear();
        m_userVolumes.clear();
        leaving.swap(m_configuredVolumes);
    }
    leaving.clear();
}

// ----- resolution

TwVolume* TwVolumeManager::findMountedVolume(const TwPath& path) {
    for (auto it = m_mountedVolumes.rbegin(); it != m_mountedVolumes.rend(); ++it) {
        if (it->first.isAncestorOf(path))
            return it->second;
    }
    return nullptr;
}

TwVolume* TwVolumeManager::getVolume(const TwPath& path) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const int32_t bucket = path.getBucketId();
    TwVolume* volume = nullptr;
    if (bucket == -1 || m_userVolumes.empty()) {
        volume = findMountedVolume(path);
        if (!volume)
            TW_THROW(s_log, TwVolumeException(u"Volume not found for path '" + path.getText() + u"'"));
    } else {
        const auto it = m_bucketMap.find(bucket);
        if (it == m_bucketMap.end()) {
            TW_LOG_DEBUG2(s_log, "volume not found for path " << path);
            return nullptr;
        }
        volume = it->second;
    }
    TW_LOG_DEBUG2(s_log, "getVolume: path " << path << " resolves to volume " << static_cast<const void*>(volume)
                                            << " with id " << volume->getVolumeId());
    return volume;
}

TwVolume* TwVolumeManager::getVolumeById(int32_t volumeId) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto it = m_volumesById.find(volumeId);
    if (it == m_volumesById.end()) {
        TW_LOG_ERROR(s_log, "volume not found at ID " << volumeId);
        return nullptr;
    }
    return it->second;
}

TwVolume* TwVolumeManager::mapBucket(int32_t bucket) {
    std::unique_lock<std::recursive_mutex> g(m_lock, std::defer_lock);
    try {
        g.lock();
        TW_LOG_DEBUG2(s_log, "mapBucket: " << bucket);
        auto it = m_bucketMap.find(bucket);
        if (it != m_bucketMap.end()) {
            TW_LOG_DEBUG2(s_log, "mapBucket: bucket id " << bucket << " maps to volume id " << it->second->getVolumeId());
            return it->second;
        }
        g.unlock();
        // The owner lookup may ask a server: it runs without the lock.
        const int32_t volumeId = lookupVolumeIdForBucket(bucket);
        TW_LOG_INFO(s_log, "mapBucket: bucket id " << bucket << " maps to volume id " << volumeId);
        if (volumeId == 0) {
            TW_LOG_ERROR(s_log, "mapBucket: bucket " << bucket << " is not mapped to a volume");
            return nullptr;
        }
        g.lock();
        TwVolume* volume = getVolumeById(volumeId);
        if (!volume) {
            TW_LOG_ERROR(s_log, "mapBucket: bucket " << bucket << " maps to unmounted volume with id " << volumeId);
            return nullptr;
        }
        if (m_bucketMap.count(bucket))
            TW_LOG_DEBUG2(s_log, "mapBucket: preempted");
        else
            m_bucketMap[bucket] = volume;
        return volume;
    } catch (const TwException& e) {
        TW_LOG_ERROR(s_log, "exception mapping bucket " << bucket << ": " << e.getMessage());
        return nullptr;
    }
}

int32_t TwVolumeManager::lookupVolumeIdForBucket(int32_t bucket) {
    const TwString domain = getAccountDomain();
    TwAuthManager* auth = TwAuthManager::instance();
    TwUser* user = nullptr;
    if (auth->getUserById(domain.c_str(), static_cast<uint32_t>(bucket), user) && user) {
        std::unique_ptr<TwUser> owned(user);
        return owned->getVolumeId();
    }
    delete user;
    TwOrganization* organization = nullptr;
    if (auth->getOrgById(domain.c_str(), static_cast<uint32_t>(bucket), organization) && organization) {
        std::unique_ptr<TwOrganization> owned(organization);
        return owned->getVolumeId();
    }
    delete organization;
    TW_LOG_ERROR(s_log, "mapBucket: user or organization record not found for ID " << bucket);
    return 0;
}

// ----- values

TwString TwVolumeManager::getServerType() const {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    return m_serverType;
}

void TwVolumeManager::setServerType(const char16_t* serverType) {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    m_serverType = serverType ? serverType : u"";
}

const TwServerAddress& TwVolumeManager::getBootstrapAddress() {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    if (m_pBootstrapAddress)
        return *m_pBootstrapAddress;
    if (!m_pDefaultBootstrapAddress)
        m_pDefaultBootstrapAddress = std::make_unique<TwServerAddress>();
    return *m_pDefaultBootstrapAddress;
}

void TwVolumeManager::setBootstrapAddress(const TwServerAddress& address) {
    TW_LOG_INFO(s_log, "overriding bootstrap addr");
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    // The previous override stays alive: a caller may still hold the reference it was given.
    if (m_pBootstrapAddress)
        m_retiredAddresses.push_back(std::move(m_pBootstrapAddress));
    m_pBootstrapAddress = std::make_unique<TwServerAddress>(address);
}

TwEndpoint TwVolumeManager::getBootstrapEndpoint() {
    const TwServerAddress& address = getBootstrapAddress();
    return TwEndpoint(address.getHost(), address.getPort(), address.getSsl());
}

TwEndpoint TwVolumeManager::getSyncServerEndpoint() {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    if (!m_pDefaultBootstrapAddress)
        return TwEndpoint();
    const TwServerAddress& address = *m_pDefaultBootstrapAddress;
    return TwEndpoint(address.getHost(), address.getPort(), address.getSsl());
}

void TwVolumeManager::setDefaultBootstrapAddress(const TwServerAddress& address) {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    if (m_pDefaultBootstrapAddress)
        m_retiredAddresses.push_back(std::move(m_pDefaultBootstrapAddress));
    m_pDefaultBootstrapAddress = std::make_unique<TwServerAddress>(address);
}

void TwVolumeManager::addPruningCallbackProvider(std::unique_ptr<TwPruningCallbackProvider> provider) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_pruningCallbackProviders.push_back(std::move(provider));
}

void TwVolumeManager::addFileFilterCallbackProvider(std::unique_ptr<TwFileFilterCallbackProvider> provider) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_fileFilterCallbackProviders.push_back(std::move(provider));
}

TwString TwVolumeManager::getAccountDomain() const {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    return m_impl->accountDomain;
}

void TwVolumeManager::setAccountDomain(const TwString& domain) {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    m_impl->accountDomain = domain;
}

void TwVolumeManager::setLoginStore(TwLoginStore* store) {
    std::lock_guard<std::mutex> v(m_impl->valuesLock);
    m_impl->loginStore = store;
}

// ----- observation

size_t TwVolumeManager::getConfiguredVolumeCount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_configuredVolumes.size();
}

size_t TwVolumeManager::getUserVolumeCount() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_userVolumes.size();
}

TwVolume* TwVolumeManager::getBucketVolume(int32_t bucket) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto it = m_bucketMap.find(bucket);
    return it == m_bucketMap.end() ? nullptr : it->second;
}

TwVolume* TwVolumeManager::getConfiguredVolume(const TwPath& mountPoint) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto it = m_configuredVolumes.lower_bound(mountPoint);
    return it == m_configuredVolumes.end() || it->first != mountPoint ? nullptr : it->second.get();
}

TwVolume* TwVolumeManager::getMountedVolume(const TwPath& mountPoint) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const auto it = m_mountedVolumes.find(mountPoint);
    return it == m_mountedVolumes.end() ? nullptr : it->second;
}

bool TwVolumeManager::areLocalVolumesOpened() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_bLocalVolumesOpened;
}
