#include "TwPruneCheck.h"

#include <utility>

TwPruneCheck::~TwPruneCheck() = default;
TwServerPruneCheck::~TwServerPruneCheck() = default;
TwClientPruneCheck::~TwClientPruneCheck() = default;
TwPruneCheckFactory::~TwPruneCheckFactory() = default;

TwPruningCallback::TwPruningCallback(std::unique_ptr<TwPruneCheckFactory> factory, const TwPrunedVersionsField& field,
                                     bool deleteStoredData, bool recordHistory)
    : m_factory(std::move(factory)),
      m_field(field),
      m_deleteStoredData(deleteStoredData),
      m_recordHistory(recordHistory) {}

TwPruningCallback::~TwPruningCallback() = default;

TwFileFilterCallback::TwFileFilterCallback(const TwPrunedVersionsField& field) : m_field(field) {}

TwFileFilterCallback::~TwFileFilterCallback() = default;
