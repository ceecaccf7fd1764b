#pragma once
// The process-wide registry of volumes: it builds local volumes from its configuration
// element, accepts volumes built elsewhere (addVolume), opens the local ones when the engine
// starts, mounts each one at a mount point and binds datastore buckets to volumes. It resolves paths, buckets and volume ids to the volumes mounted here.
//
// Configuration, a child of the root (all optional):
//     <volume_manager server_type="volume" max_record_size="256000">
//         <local_volume mount_point="/" id="0" server="false" assign_new_users="true"
//                       cache_size_kb="4096000" memberships_threshold="100"
//                       search_cache_size_kb="(cache_size_kb)" share_bucket_chid="true">
//             <database .../>            (handed to the database manager)
//         </local_volume>
//         <remote_volume mount_point="/" hostname="..." port="443" ssl="false" id="0"
//                        assign_new_users="true" channel_count="16" pod="default_pod"/>
//     </volume_manager>
// Volumes under the mount point "/Users/*" are user volumes: they hold the buckets of users and
// organizations and take part in the allocation of new users; only that mount point may hold
// several volumes.
//
// Resolution: getVolume finds the deepest mount point that contains a path, unless user
// volumes exist and the path names a bucket, in which case only the bucket map answers (and
// mapBucket may then look the bucket's owner up and bind it).
//
// One re-entrant lock guards every container and flag. The manager owns every volume handed
// to it; the pointers it hands out stay valid until stop().
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "TwConfigListener.h"
#include "TwEndpoint.h"
#include "TwLifecycle.h"
#include "TwObject.h"
#include "TwPath.h"
#include "TwString.h"

class TwConfigElement;
class TwFileFilterCallback;
class TwLoginStore;
class TwPruningCallback;
class TwRemoteVolume;
class TwServerAddress;
class TwVolume;

// Supplies an extra pruning callback for every configured local volume.
class TwPruningCallbackProvider {
public:
    virtual ~TwPruningCallbackProvider();
    // A new callback, owned by the caller.
    virtual std::unique_ptr<TwPruningCallback> createCallback() = 0;
    // The object type the callback applies to.
    virtual TwObjectType getObjectType() = 0;
};

// Supplies an extra file-filter callback for every configured local volume.
class TwFileFilterCallbackProvider {
public:
    virtual ~TwFileFilterCallbackProvider();
    virtual std::unique_ptr<TwFileFilterCallback> createCallback() = 0;
    virtual TwObjectType getObjectType() = 0;
};

class TwVolumeManager : public TwConfigListener, public TwLifecycleListener {
public:
    // The mount point of user volumes.
    static const char16_t* const kUserVolumesMountPoint;
    // The largest record until configured.
    enum : int32_t { DEFAULT_MAX_RECORD_SIZE = 256000 };

    // The process's manager, created on first use (creation is serialised) and never destroyed.
    static TwVolumeManager& instance();

    // Empty; registered with the configuration manager when asked. The process uses
    // instance(); separate managers serve tests. The destructor deletes no volume (stop does).
    explicit TwVolumeManager(bool registerListener = true);
    ~TwVolumeManager() override;
    TwVolumeManager(const TwVolumeManager&) = delete;
    TwVolumeManager& operator=(const TwVolumeManager&) = delete;

    // ----- configuration
    // Reads the volume_manager element; a missing required attribute throws
    // TwConfigElementException (the volumes configured before it stay).
    void configure(TwConfigElement* root) override;
    // Adds, connects and mounts the remote volumes of the element whose ids are not mounted yet.
    void reconfigure(TwConfigElement* root) override;

    // ----- lifecycle
    void initialize() override;
    // Opens the local volumes and mounts them (the first time only), then mounts the volumes
    // that are not local. A local volume that fails to open ends start (nothing more is
    // mounted) and leaves the manager not marked as opened.
    void start() override;
    // Unmounts and deletes every volume, then deletes the callback providers.
    void stop() override;
    void cleanup() override;

    // ----- volumes
    // Takes the volume (deleted at once on failure): a mount point already configured other
    // than "/Users/*" throws TwConfigElementException "invalid volume configuration"; a
    // non-zero volume id already configured drops the volume silently. start() opens it.
    void addVolume(const TwPath& mountPoint, TwVolume* volume);
    // Binds the volume to the bucket the path names, or mounts it at the path when it names
    // none. A bucket bound to another volume throws TwDatastoreException "volume already
    // mounted".
    void mount(const TwPath& path, TwVolume* volume);

    // ----- resolution
    // The volume that holds the path; null when user volumes exist and the path's bucket is not
    // bound yet. Throws TwVolumeException "Volume not found for path '<path>'" when no mount
    // point contains the path.
    TwVolume* getVolume(const TwPath& path);
    // The mounted volume with the id, or null.
    TwVolume* getVolumeById(int32_t volumeId);
    // The bucket's volume, looked up through the owner's record and bound on first use; null
    // when it cannot be found. May block while the owner is looked up; lets no TwException out.
    TwVolume* mapBucket(int32_t bucket);

    // ----- values read by other components
    int32_t getMaxRecordSize() const { return m_maxRecordSize.load(); }
    TwString getServerType() const;
    void setServerType(const char16_t* serverType);
    // The override when set, else the sync server's address (which the sync manager installs
    // through setDefaultBootstrapAddress).
    const TwServerAddress& getBootstrapAddress();
    void setBootstrapAddress(const TwServerAddress& address);
    // The address getBootstrapAddress answers without an override.
    void setDefaultBootstrapAddress(const TwServerAddress& address);
    // The two addresses as connection endpoints: the bootstrap address, and the sync server's
    // address as the sync manager installed it (port 0 when none).
    TwEndpoint getBootstrapEndpoint();
    TwEndpoint getSyncServerEndpoint();

    void addPruningCallbackProvider(std::unique_ptr<TwPruningCallbackProvider> provider);
    void addFileFilterCallbackProvider(std::unique_ptr<TwFileFilterCallbackProvider> provider);

    // The domain in which mapBucket looks users and organizations up (the service's login
    // domain unless set).
    TwString getAccountDomain() const;
    void setAccountDomain(const TwString& domain);
    // The login store the manager hands to the login manager once a local volume is open
    // (not owned; without one the manager's own store over the mounted volumes is used).
    void setLoginStore(TwLoginStore* store);

    // ----- observation
    // The number of configured volumes, of mounted user volumes, and whether a bucket is bound.
    size_t getConfiguredVolumeCount();
    size_t getUserVolumeCount();
    TwVolume* getBucketVolume(int32_t bucket);
    // The first volume configured at exactly this mount point, or null.
    TwVolume* getConfiguredVolume(const TwPath& mountPoint);
    // The volume mounted at exactly this mount point (not a user volume), or null.
    TwVolume* getMountedVolume(const TwPath& mountPoint);
    bool areLocalVolumesOpened();

private:
    struct Impl;

    void configureLocalVolume(TwConfigElement& element);
    // The remote volume configured from the element, or null when it was dropped as a duplicate.
    TwRemoteVolume* configureRemoteVolume(TwConfigElement& element);
    void connectRemoteVolume(const TwPath& mountPoint, TwVolume* volume);
    void addVolumeConfiguration(const TwPath& mountPoint, TwVolume* volume);
    bool openLocalVolumes();
    void mountRemoteVolumes();
    void mountVolume(const TwPath& mountPoint, TwVolume* volume);
    bool isMounted(TwVolume* volume);
    void unmountAll();
    int32_t lookupVolumeIdForBucket(int32_t bucket);
    TwVolume* findMountedVolume(const TwPath& path);

    std::multimap<TwPath, std::unique_ptr<TwVolume>> m_configuredVolumes;
    std::map<TwPath, TwVolume*> m_mountedVolumes;
    std::unordered_map<int32_t, TwVolume*> m_bucketMap;
    std::map<int32_t, TwVolume*> m_volumesById;
    std::vector<TwVolume*> m_userVolumes;
    std::atomic<int32_t> m_maxRecordSize{DEFAULT_MAX_RECORD_SIZE};
    TwString m_serverType;
    std::unique_ptr<TwServerAddress> m_pBootstrapAddress;
    std::unique_ptr<TwServerAddress> m_pDefaultBootstrapAddress;
    // Addresses replaced since: references handed out by getBootstrapAddress stay valid.
    std::vector<std::unique_ptr<TwServerAddress>> m_retiredAddresses;
    std::recursive_mutex m_lock;
    bool m_bLocalVolumesOpened = false;
    std::vector<std::unique_ptr<TwPruningCallbackProvider>> m_pruningCallbackProviders;
    std::vector<std::unique_ptr<TwFileFilterCallbackProvider>> m_fileFilterCallbackProviders;
    std::unique_ptr<Impl> m_impl;
};
