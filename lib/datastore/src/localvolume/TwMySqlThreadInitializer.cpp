#include "TwMySqlThreadInitializer.h"

TwMySqlThreadInitializer::TwMySqlThreadInitializer() : m_lock(std::make_unique<std::mutex>()) {}

TwMySqlThreadInitializer::~TwMySqlThreadInitializer() = default;

void TwMySqlThreadInitializer::initializeThread() {}
