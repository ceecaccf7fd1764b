#include "TwMessageHandler.h"

#include "TwEmptyMessage.h"
#include "TwException.h"
#include "TwLog.h"
#include "TwObjectManager.h"

TW_LOG_CATEGORY(s_log, "framework.messageparser");

TwMessageHandler::~TwMessageHandler() = default;

void TwMessageHandler::handleChannelError(int) {}

void TwResponseHandler::notifyChannelClosing() {}

namespace twparser {

std::unique_ptr<TwObject> createBody(const TwRecord& record) {
    std::unique_ptr<TwObject> object;
    TwObjectManager::instance().createObject(object, record);
    return object;
}

void logParseError(const TwMessageHeader& header, const TwRecord* record) {
    TW_LOG_ERROR(s_log, header.getType() << " Error parsing record: " << record);
}

std::unique_ptr<TwMessage> makeErrorReply(const TwMessageHeader& request) {
    TwEmptyMessage empty;
    return std::make_unique<TwMessage>(static_cast<int32_t>(request.getChannelID()), empty, request.getType().c_str(),
                                       TwMessageHeader::FLAG_RESPONSE, static_cast<int32_t>(request.getMsgID()), 3,
                                       u"Could not parse message body");
}

void throwParseError() { TW_THROW(s_log, TwRecordException(u"Error parsing message")); }

}  // namespace twparser
