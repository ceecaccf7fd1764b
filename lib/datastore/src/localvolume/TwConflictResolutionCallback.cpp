#include "TwConflictResolutionCallback.h"

TwPreConflictResolutionCallback::~TwPreConflictResolutionCallback() = default;

void TwPreConflictResolutionCallback::run(TwRecord& incoming, const TwRecord& stored) { hook(incoming, stored); }

void TwPreConflictResolutionCallback::hook(TwRecord&, const TwRecord&) {}

TwPostConflictResolutionCallback::~TwPostConflictResolutionCallback() = default;
