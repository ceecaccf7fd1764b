#include "TwEmptyMessage.h"

#include "TwObjectManager.h"

namespace {

class EmptyMessageFactory : public TwObjectFactory {
public:
    EmptyMessageFactory() : TwObjectFactory(typeid(TwEmptyMessage), u"TwEmptyMessage", u"TwObject") {
        TwObjectManager::instance().registerFactory(this);
    }
    std::unique_ptr<TwObject> create() const override { return std::make_unique<TwEmptyMessage>(); }
};

const EmptyMessageFactory s_factory;

}  // namespace
