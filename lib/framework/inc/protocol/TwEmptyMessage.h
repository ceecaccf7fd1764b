#pragma once
// The body of messages that carry nothing: heartbeats, error replies, close requests.
#include "TwObject.h"

class TwEmptyMessage : public TwObject {};
