#pragma once
// Validation rules for configuration elements.
//
// A configurable component (a TwConfigListener, which is a TwValidatorFactory) builds rules in
// its constructor and adds them with addRule; the configuration manager runs them against the
// root element just before it configures that component, when validation is on:
//     addRule(requiredElement(u"event_loop",
//         attributeValue(u"num_threads", TwAttrValueValidator::KIND_INT, 0, TwAttrValueValidator::GREATER_THAN)));
// The first rule that fails throws TwInvalidConfigException (or the element's
// TwConfigElementException for a missing required attribute or an unreadable number).
#include <cstdint>
#include <memory>
#include <vector>

#include "TwString.h"
#include "TwValue.h"

class TwConfigElement;

class TwValidator {
public:
    explicit TwValidator(const TwString& context) : m_context(context) {}
    virtual ~TwValidator();
    TwValidator(const TwValidator&) = delete;
    TwValidator& operator=(const TwValidator&) = delete;

    // Throws when the element breaks the rule.
    virtual void validate(TwConfigElement* element) = 0;

    const TwString& getContext() const { return m_context; }

protected:
    TwString m_context;
};

// A rule with a fixed outcome. Its failure always names the context "default".
class TwConstValidator : public TwValidator {
public:
    TwConstValidator(bool passes, const TwString& message, const TwString& context)
        : TwValidator(context), m_passes(passes), m_message(message) {}
    void validate(TwConfigElement* element) override;

private:
    bool m_passes;
    TwString m_message;
};

// Applies its rule to the first child at a path; a missing child fails only when required.
class TwElementSelector : public TwValidator {
public:
    TwElementSelector(const TwString& path, bool required, std::unique_ptr<TwValidator> rule, const TwString& context)
        : TwValidator(context), m_path(path), m_required(required), m_rule(std::move(rule)) {}
    void validate(TwConfigElement* element) override;

private:
    TwString m_path;
    bool m_required;
    std::unique_ptr<TwValidator> m_rule;
};

// A rule on one attribute of the element it is applied to. The value read and the expected value
// are typed values; values of different types are never comparable, so a rule whose expected
// value has another type than the value read never fails.
class TwAttrValueValidator : public TwValidator {
public:
    // What the attribute holds; the codes are part of the messages.
    enum Kind : uint8_t { KIND_PRESENCE = 0, KIND_INT = 1, KIND_UINT = 2, KIND_BOOL = 3, KIND_STRING = 4 };
    // How the value read must relate to the expected value (integer rules only).
    enum Comparison : int32_t { EQUAL = 0, NOT_EQUAL = 1, LESS_THAN = 2, GREATER_THAN = 3 };

    // A required attribute whose value is checked.
    TwAttrValueValidator(const TwString& name, uint8_t kind, const TwValue& expected, int32_t comparison,
                         const TwString& context)
        : TwValidator(context), m_required(true), m_name(name), m_kind(kind), m_expected(expected),
          m_comparison(comparison) {}
    // A presence rule.
    TwAttrValueValidator(const TwString& name, bool required, const TwString& context)
        : TwValidator(context), m_required(required), m_name(name), m_kind(KIND_PRESENCE), m_comparison(EQUAL) {}

    void validate(TwConfigElement* element) override;

private:
    [[noreturn]] void fail(const TwValue& actual, const char16_t* phrase) const;

    bool m_required;
    TwString m_name;
    uint8_t m_kind;
    TwValue m_expected;
    int32_t m_comparison;
};

// Builds rules named after the listener and keeps the rules the listener owns.
class TwValidatorFactory {
public:
    explicit TwValidatorFactory(const TwString& name) : m_name(name) {}
    ~TwValidatorFactory();
    TwValidatorFactory(const TwValidatorFactory&) = delete;
    TwValidatorFactory& operator=(const TwValidatorFactory&) = delete;

    const TwString& getName() const { return m_name; }

    std::unique_ptr<TwValidator> attributeValue(const TwString& name, uint8_t kind, const TwValue& expected,
                                                int32_t comparison) const;
    std::unique_ptr<TwValidator> optionalAttribute(const TwString& name) const;
    std::unique_ptr<TwValidator> requiredAttribute(const TwString& name) const;
    std::unique_ptr<TwValidator> selectElement(const TwString& path, bool required,
                                               std::unique_ptr<TwValidator> rule) const;
    std::unique_ptr<TwValidator> optionalElement(const TwString& path, std::unique_ptr<TwValidator> rule) const;
    std::unique_ptr<TwValidator> requiredElement(const TwString& path, std::unique_ptr<TwValidator> rule) const;
    std::unique_ptr<TwValidator> allowElement(const TwString& path) const;
    std::unique_ptr<TwValidator> requireElement(const TwString& path) const;
    std::unique_ptr<TwValidator> disallowElement(const TwString& name) const;
    std::unique_ptr<TwValidator> alwaysFails() const;
    std::unique_ptr<TwValidator> neverFails() const;

    // The listener owns the rule from then on.
    void addRule(std::unique_ptr<TwValidator> rule);
    const std::vector<std::unique_ptr<TwValidator>>& getRules() const { return m_rules; }

protected:
    TwString m_name;
    std::vector<std::unique_ptr<TwValidator>> m_rules;
};
