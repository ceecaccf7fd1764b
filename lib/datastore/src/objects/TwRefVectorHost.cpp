#include "TwRefVectorHost.h"

TwRefVectorState::~TwRefVectorState() = default;

TwRefVectorHost::~TwRefVectorHost() = default;
