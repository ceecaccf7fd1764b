#include "TwConflictResolutionCallback.h"

TwPreConflictResolutionCallback::~TwPreConflictResolutionCallback() = default;

TwPostConflictResolutionCallback::~TwPostConflictResolutionCallback() = default;
