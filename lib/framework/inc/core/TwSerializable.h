#pragma once
// Everything that is written to and read from the buffer codec.
class TwBufCursor;

class TwSerializable {
public:
    virtual ~TwSerializable() = default;
    virtual void writeObject(TwBufCursor& cursor) const = 0;
    virtual void readObject(TwBufCursor& cursor) = 0;
};
