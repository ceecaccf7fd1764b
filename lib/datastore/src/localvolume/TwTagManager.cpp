#include "TwTagManager.h"

#include <mutex>

#include "TwException.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "datastore.tag_manager");

TwTagger::~TwTagger() = default;

bool TwTagGenerator::tag(TwRecord&) { return false; }

TwTagManager& TwTagManager::instance() {
    static TwTagManager manager;
    return manager;
}

void TwTagManager::registerTagger(const TwObjectType& type, std::unique_ptr<TwTagger> tagger) {
    std::unique_lock<std::shared_mutex> g(m_lock);
    TW_LOG_INFO(s_log, "registering tagger " << tagger->getName() << " for object type " << type.getTypeName());
    const TwString name = tagger->getName();
    if (m_entries.count(name)) {
        TW_LOG_ERROR(s_log, "tagger already registered for name " << name);
        g.unlock();
        tagger.reset();
        TW_THROW(s_log, TwDatastoreException(u"tagger name in user"));
    }
    const bool generator = dynamic_cast<TwTagGenerator*>(tagger.get()) != nullptr;
    m_entries.emplace(name, std::make_unique<TaggerEntry>(std::move(tagger), type, generator));
}

TwTagManager::Reader::Reader()
    : m_manager(TwTagManager::instance()), m_hold(m_manager.m_lock), m_position(m_manager.m_entries.begin()) {}

TwTagManager::Reader::~Reader() = default;

bool TwTagManager::Reader::atEnd() const { return m_position == m_manager.m_entries.end(); }

const TwTagManager::TaggerEntry& TwTagManager::Reader::next() {
    const TaggerEntry& entry = *m_position->second;
    ++m_position;
    return entry;
}
