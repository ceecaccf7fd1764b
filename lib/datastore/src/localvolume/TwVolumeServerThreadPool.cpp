#include "TwVolumeServerThreadPool.h"

#include "TwMySqlThreadInitializer.h"

TwVolumeServerThreadPool::TwVolumeServerThreadPool()
    : TwThreadTaskManager(u"TwVolumeServerThreadPool", true, new TwMySqlThreadInitializer()) {
    setNumThreads(TwThreadTaskManager::instance()->getNumThreads());
    start();
}

TwVolumeServerThreadPool::~TwVolumeServerThreadPool() { stop(); }

TwThreadTaskManager* TwVolumeServerThreadPool::instance() {
    // Built once under the initialization guard of the static, destroyed at process exit
    // before the default manager it read its count from.
    static TwVolumeServerThreadPool s_pool;
    return &s_pool;
}

TwVolumeServerSearchThreadPool::TwVolumeServerSearchThreadPool()
    : TwThreadTaskManager(u"TwVolumeServerSearchThreadPool", true) {
    setNumThreads(TwThreadTaskManager::instance()->getSearchThreads());
    start();
}

TwVolumeServerSearchThreadPool::~TwVolumeServerSearchThreadPool() { stop(); }

TwThreadTaskManager* TwVolumeServerSearchThreadPool::instance() {
    static TwVolumeServerSearchThreadPool s_pool;
    return &s_pool;
}
