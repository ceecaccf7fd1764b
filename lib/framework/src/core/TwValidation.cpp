#include "TwValidation.h"

#include <string>

#include "TwConfigElement.h"
#include "TwLog.h"

TW_LOG_CATEGORY(s_log, "framework.validation");

namespace {

const char16_t* const kDefaultContext = u"default";

bool comparable(const TwValue& a, const TwValue& b) { return a.getType() == b.getType(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rules

TwValidator::~TwValidator() = default;

void TwConstValidator::validate(TwConfigElement*) {
    if (m_passes)
        return;
    TW_THROW(s_log, TwInvalidConfigException(m_message, kDefaultContext));
}

void TwElementSelector::validate(TwConfigElement* element) {
    TwConfigElementPtr child;
    if (element)
        element->getChild(child, m_path, false);
    if (child) {
        if (m_rule)
            m_rule->validate(child.get());
        return;
    }
    if (m_required)
        TW_THROW(s_log, TwInvalidConfigException(u"Elem /" + m_path + u" is required,", m_context));
}

void TwAttrValueValidator::fail(const TwValue& actual, const char16_t* phrase) const {
    TW_THROW(s_log, TwInvalidConfigException(u"Elem , attribute " + m_name + u" with value '" + actual.toString() +
                                                 phrase + m_expected.toString() + u"'",
                                             m_context));
}

void TwAttrValueValidator::validate(TwConfigElement* element) {
    TwConfigElement none;
    TwConfigElement* e = element ? element : &none;
    TwString text;
    e->getAttribute(text, m_name, m_required, u"nomatter");
    const TwValue textValue(text);
    if (m_kind > KIND_STRING)
        TW_THROW(s_log, TwInvalidConfigException(u"Unknown type for attribute validation: " +
                                                      fromUtf8(std::to_string(m_kind)),
                                                  m_context));
    switch (m_kind) {
    case KIND_PRESENCE:
        return;
    case KIND_STRING:
        if (comparable(textValue, m_expected) && !textValue.equals(m_expected))
            fail(textValue, u"' must be '");
        return;
    case KIND_INT:
    case KIND_UINT: {
        const TwValue actual(e->getInt(m_name, true, 0));
        const bool sameType = comparable(actual, m_expected);
        switch (m_comparison) {
        case EQUAL:
            if (sameType && !actual.equals(m_expected))
                fail(actual, u"' must be '");
            break;
        case NOT_EQUAL:
            if (sameType && actual.equals(m_expected))
                fail(actual, u"' must not be '");
            break;
        case LESS_THAN:
            if (sameType && !actual.lessThan(m_expected))
                fail(actual, u"' must be less than '");
            break;
        case GREATER_THAN:
            if (sameType && !m_expected.lessThan(actual))
                fail(actual, u"' must be greater than '");
            break;
        default:
            break;
        }
        return;
    }
    case KIND_BOOL: {
        const TwValue actual(e->getBool(m_name, true, false));
        if (comparable(actual, m_expected) && !actual.equals(m_expected))
            fail(actual, u"' must be '");
        return;
    }
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// TwValidatorFactory

TwValidatorFactory::~TwValidatorFactory() = default;

std::unique_ptr<TwValidator> TwValidatorFactory::attributeValue(const TwString& name, uint8_t kind,
                                                                const TwValue& expected,
                                                                int32_t comparison) const {
    return std::make_unique<TwAttrValueValidator>(name, kind, expected, comparison, m_name);
}

std::unique_ptr<TwValidator> TwValidatorFactory::optionalAttribute(const TwString& name) const {
    return std::make_unique<TwAttrValueValidator>(name, false, m_name);
}

std::unique_ptr<TwValidator> TwValidatorFactory::requiredAttribute(const TwString& name) const {
    return std::make_unique<TwAttrValueValidator>(name, true, m_name);
}

std::unique_ptr<TwValidator> TwValidatorFactory::selectElement(const TwString& path, bool required,
                                                               std::unique_ptr<TwValidator> rule) const {
    return std::make_unique<TwElementSelector>(path, required, std::move(rule), m_name);
}

std::unique_ptr<TwValidator> TwValidatorFactory::optionalElement(const TwString& path,
                                                                 std::unique_ptr<TwValidator> rule) const {
    return selectElement(path, false, std::move(rule));
}

std::unique_ptr<TwValidator> TwValidatorFactory::requiredElement(const TwString& path,
                                                                 std::unique_ptr<TwValidator> rule) const {
    return selectElement(path, true, std::move(rule));
}

std::unique_ptr<TwValidator> TwValidatorFactory::allowElement(const TwString& path) const {
    return selectElement(path, false, neverFails());
}

std::unique_ptr<TwValidator> TwValidatorFactory::requireElement(const TwString& path) const {
    return selectElement(path, true, neverFails());
}

std::unique_ptr<TwValidator> TwValidatorFactory::disallowElement(const TwString& name) const {
    return selectElement(name, false,
                         std::make_unique<TwConstValidator>(false, u"Element " + name + u" disallowed", m_name));
}

std::unique_ptr<TwValidator> TwValidatorFactory::alwaysFails() const {
    return std::make_unique<TwConstValidator>(false, u"always fails", kDefaultContext);
}

std::unique_ptr<TwValidator> TwValidatorFactory::neverFails() const {
    return std::make_unique<TwConstValidator>(true, u"never fails", kDefaultContext);
}

void TwValidatorFactory::addRule(std::unique_ptr<TwValidator> rule) {
    if (rule)
        m_rules.push_back(std::move(rule));
}
