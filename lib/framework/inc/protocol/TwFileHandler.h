#pragma once
// A response handler that also takes the file bytes that follow its response, piece by piece
// as they arrive.
#include <cstdint>

#include "TwMessageHandler.h"

class TwBufCursor;
class TwConnection;
class TwMessage;

class TwFileHandler : public TwResponseHandler {
public:
    using TwResponseHandler::TwResponseHandler;
    // count bytes at offset within the message's file data wait in the reader; the handler
    // reads what it needs (the rest is skipped for it).
    virtual void recvFileChunk(TwMessage* message, TwConnection* connection, TwBufCursor& reader, int64_t offset,
                               int64_t count) = 0;
};
