#pragma once
// A SQLite local volume in a scratch folder for the benchmarks: the records are stored in one
// transaction, then the volume opens the database as a server volume. The folder goes with the
// store.
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TwLocalVolume.h"
#include "TwRecord.h"
#include "TwSqliteDatabase.h"
#include "TwXmlSchema.h"

class BenchVolumeStore {
public:
    // store(save) is called once with the function that saves one record at its "p".
    BenchVolumeStore(std::shared_ptr<TwXmlSchemaData> schema, int32_t volumeId,
                     const std::function<void(const std::function<void(const TwRecord&)>&)>& store) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillow-bench-XXXXXX").string();
        folder = ::mkdtemp(tmpl.data());
        auto db = std::make_unique<TwSqliteDatabase>(TwPath(fromUtf8(folder + "/vol")), schema, u"default_db.sqlite",
                                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db->open();
        std::unique_ptr<TwTxn> txn = db->createTxn();
        txn->start();
        store([&](const TwRecord& r) {
            TwPath p;
            r.get("p", p);
            db->saveRecord(p, r, txn.get());
        });
        txn->commit();
        txn.reset();
        db->close();
        volume.setDatabase(std::move(db));
        volume.setServer(true);
        volume.setVolumeId(volumeId);
        volume.open();
        file = folder + "/vol/default_db.sqlite";
    }
    ~BenchVolumeStore() {
        volume.close();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    BenchVolumeStore(const BenchVolumeStore&) = delete;
    BenchVolumeStore& operator=(const BenchVolumeStore&) = delete;

    std::string folder;
    std::string file;
    TwLocalVolume volume;
};
