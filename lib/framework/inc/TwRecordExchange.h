#pragma once
// The context that TwObject::load and TwObject::save hand to an object's exchange: the record
// and the direction.
class TwRecord;

class TwRecordExchange {
public:
    enum Direction : int { SAVE = 0, LOAD = 1 };

    TwRecordExchange(TwRecord& record, int direction) : m_record(record), m_direction(direction) {}

    TwRecord& getRecord() const { return m_record; }
    int getDirection() const { return m_direction; }
    bool isLoading() const { return m_direction == LOAD; }

private:
    TwRecord& m_record;
    int m_direction;
};
