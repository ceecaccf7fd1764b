#pragma once
// The base of every configurable component.
//
// A listener passes its class name and, usually, registration: the process-wide configuration
// manager then calls configure (first load) or reconfigure (later loads) with the root element
// of each configuration it loads, after running the listener's validation rules when
// validation is on. The listener reads its own element below the root.
#include "TwValidation.h"

class TwConfigElement;

class TwConfigListener : public TwValidatorFactory {
public:
    TwConfigListener(const TwString& name, bool registerListener);
    virtual void configure(TwConfigElement* root) = 0;
    // Does nothing unless the component overrides it.
    virtual void reconfigure(TwConfigElement* root);
    // Unregisters from the process-wide manager (ignored there when not registered).
    virtual ~TwConfigListener();

    // Runs every rule on the root, in the order added.
    void validate(TwConfigElement* root);
};
