#pragma once
// Two client-mode SQLite volumes mounted by a volume manager of the test's own: volume 3 at "/"
// and volume 4 at "/second"; the first one's database can be told to fail reads. A file key
// manager over that volume manager, configured from a text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FileTestSupport.h"
#include "TwClientVolumeDbSchema.h"
#include "TwConfig.h"
#include "TwDsId.h"
#include "TwFileKeyManager.h"
#include "TwLocalVolume.h"
#include "TwLocalVolumeTestSupport.h"
#include "TwLoginManager.h"
#include "TwSessionTestSupport.h"
#include "TwVolumeManager.h"

namespace keytest {

struct TwoVolumes {
    TwoVolumes() {
        TwLoginManagerTestAccess::reset();
        EXPECT_TRUE(login.loadLogin());
        manager.setLoginStore(&store);
        auto faulty = std::make_unique<lvtest::FaultyDatabase>(schema.initDb(TwPath(dir.tw("first"), u'/')));
        firstDb = faulty.get();
        manager.addVolume(TwPath(u"/", u'/'), clientVolume(3, std::move(faulty)));
        manager.addVolume(TwPath(u"/second", u'/'), clientVolume(4, schema.initDb(TwPath(dir.tw("second"), u'/'))));
        manager.start();
        EXPECT_TRUE(manager.areLocalVolumesOpened());
    }
    ~TwoVolumes() {
        keys.reset();
        manager.stop();
        TwLoginManager::instance().enableDatastoreAccess(nullptr);
        TwLoginManagerTestAccess::reset();
    }
    static TwLocalVolume* clientVolume(int32_t id, std::unique_ptr<TwDatabase> database) {
        auto* volume = new TwLocalVolume();
        volume->setDatabase(std::move(database));
        volume->setVolumeId(id);
        volume->setServer(false);
        return volume;
    }
    // Configures the key manager with the root's body; "" when it loads, else the failure.
    std::string configure(const std::string& body) {
        TwConfigManager config;
        try {
            config.loadString(fromUtf8("<config>" + body + "</config>"), keys.get(), false, false,
                              TwConfigManager::LOCAL);
        } catch (const TwConfigElementException& e) {
            return toUtf8(e.getMessage());
        }
        return "";
    }

    ScratchDir dir;
    lvtest::GivingLoginHandler login;
    sessiontest::NoLoginStore store;
    TwClientVolumeDbSchema schema;
    TwVolumeManager manager{false};
    lvtest::FaultyDatabase* firstDb = nullptr;
    std::unique_ptr<TwFileKeyManager> keys = std::make_unique<TwFileKeyManager>(manager);
};

}  // namespace keytest
