#include "TwEmptyMessage.h"

namespace {

const TwObjectFactoryT<TwEmptyMessage> s_factory(typeid(TwEmptyMessage), u"TwEmptyMessage", u"TwObject");

}  // namespace
