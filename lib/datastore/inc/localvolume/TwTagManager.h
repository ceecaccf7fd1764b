#pragma once
// The process-wide registry of taggers: plug-in rules that may add or change fields (tags) of a
// record of one object type before the local volume stores it. Each tagger is registered under
// its unique name for the type whose records (and records of derived types) it tags; the local
// volume walks the registry for every record it writes in server mode and merges the changes
// back. Nothing of the system registers a tagger yet: with an empty registry every record is
// stored as it comes.
#include <map>
#include <memory>
#include <shared_mutex>

#include "TwObject.h"
#include "TwString.h"

class TwRecord;

class TwTagger {
public:
    explicit TwTagger(const TwString& name) : m_name(name) {}
    virtual ~TwTagger();
    // May change the record; true when it changed anything. May run on several threads at once,
    // on different records.
    virtual bool tag(TwRecord& record) = 0;
    const TwString& getName() const { return m_name; }

private:
    TwString m_name;
};

// A tagger that generates its tags elsewhere: tagging a record changes nothing.
class TwTagGenerator : public TwTagger {
public:
    using TwTagger::TwTagger;
    bool tag(TwRecord& record) override;
};

class TwTagManager {
public:
    class TaggerEntry {
    public:
        TaggerEntry(std::unique_ptr<TwTagger> tagger, const TwObjectType& type, bool generator)
            : m_tagger(std::move(tagger)), m_type(type), m_generator(generator) {}
        TwTagger* getTagger() const { return m_tagger.get(); }
        const TwObjectType& getObjectType() const { return m_type; }
        bool isGenerator() const { return m_generator; }

    private:
        std::unique_ptr<TwTagger> m_tagger;
        TwObjectType m_type;
        bool m_generator;
    };

    // Walks the entries in name order while holding the registry's lock shared, so that a
    // registration waits for the walk.
    class Reader {
    public:
        Reader();
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        bool atEnd() const;
        // The current entry; the reader moves on.
        const TaggerEntry& next();

    private:
        TwTagManager& m_manager;
        std::shared_lock<std::shared_mutex> m_hold;
        std::map<TwString, std::unique_ptr<TaggerEntry>>::const_iterator m_position;
    };

    static TwTagManager& instance();

    // Takes the tagger. A name already registered logs "tagger already registered for name "
    // with the name at error, deletes the tagger and throws TwDatastoreException "tagger name in
    // user"; the registry stays as it was.
    void registerTagger(const TwObjectType& type, std::unique_ptr<TwTagger> tagger);

private:
    TwTagManager() = default;
    std::map<TwString, std::unique_ptr<TaggerEntry>> m_entries;
    std::shared_mutex m_lock;
};
