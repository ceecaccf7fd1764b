#include "TwVolume.h"

TwVolume::~TwVolume() = default;

void TwVolume::close() { m_bOpen = false; }
