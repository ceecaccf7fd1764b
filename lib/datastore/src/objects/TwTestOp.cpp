#include "TwTestOp.h"

namespace {

// Known by name so that stored queries name their operators' base; never created itself.
const TwObjectFactoryAbstractT<TwTestOp> s_factory(typeid(TwTestOp), u"TwTestOp", u"TwObject");

}  // namespace
