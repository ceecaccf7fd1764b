#include "TwFileGroupSaveSupport.h"

#include <atomic>

namespace {

std::atomic<TwFileGroupSaveSupport*> s_installed{nullptr};

}  // namespace

TwFileGroupSaveSupport::~TwFileGroupSaveSupport() = default;

void TwFileGroupSaveSupport::install(TwFileGroupSaveSupport* support) { s_installed.store(support); }

TwFileGroupSaveSupport* TwFileGroupSaveSupport::installed() { return s_installed.load(); }
