#include "TwMySqlThreadInitializer.h"

TwMySqlThreadInitializer::~TwMySqlThreadInitializer() = default;

void TwMySqlThreadInitializer::initializeThread() {}
