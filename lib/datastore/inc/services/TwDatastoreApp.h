#pragma once
// The datastore engine's application object: puts every engine manager under the lifecycle
// manager, initialises them while the application declares its options and starts them when it
// installs its signal handlers. Destroyed, it brings them down as far as they got: started
// components are stopped and cleaned up, stopped ones cleaned up, the others left alone.
#include <functional>
#include <iosfwd>

#include "TwApp.h"

class TwLifecycleListener;

class TwDatastoreApp : public TwApp {
public:
    // Version 1.0.0, build date 0, build number 999999.
    TwDatastoreApp(const TwString& name, std::ostream& out, std::ostream& err);
    ~TwDatastoreApp() override;

    // Initialises ACE once per process, then goes through the engine's process-wide managers in
    // their fixed order: each is created, and the lifecycle components among them are appended
    // to the lifecycle manager (again on every call).
    static void registerComponents();
    // The same, handing each lifecycle component to the sink in place of the lifecycle manager.
    static void registerComponents(const std::function<void(TwLifecycleListener*)>& sink);

    // Registers the components and initialises them, then declares the base options.
    void preinit() override;
    // Starts the components, then installs the handlers.
    void installSignalHandlers() override;
};
